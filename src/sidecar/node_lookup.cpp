/*
 * Finds the Node.js binary. An environment override wins outright; otherwise a fixed list of
 * Homebrew and system paths is probed in order with stat, and the first that exists is returned.
 * Failures come back as errors worded for the user.
 */
#include "sidecar/node_lookup.h"

#include "shell/base/utf8.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>

namespace qv::sidecar {

namespace {

// The node@22 and node@20 kegs come before the unversioned paths, so a pinned version is preferred
// when several are installed.
constexpr std::array<std::string_view, 7> kCandidates = {
    "/opt/homebrew/opt/node@22/bin/node",
    "/usr/local/opt/node@22/bin/node",
    "/opt/homebrew/opt/node@20/bin/node",
    "/usr/local/opt/node@20/bin/node",
    "/opt/homebrew/bin/node",
    "/usr/local/bin/node",
    "/usr/bin/node",
};

// Existence as the metadata query sees it: symbolic links followed, any failure is "missing".
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> env_unicode(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // A value that is not valid UTF-8 counts as unset, so the candidates get probed instead.
    if (!shell::is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::span<const std::string_view> node_candidates() { return kCandidates; }

shell::Result<std::string> locate_node_among(std::span<const std::string_view> candidates) {
    if (auto over = env_unicode("QUORVALE_NODE_PATH")) {
        // An override naming a missing file is an error; the candidates are not tried as a
        // fallback.
        if (exists(*over)) return *over;
        return shell::err("QUORVALE_NODE_PATH points at a missing file: " + *over);
    }
    for (auto c : candidates) {
        std::string p(c);
        if (exists(p)) return p;
    }
    return shell::err(
        "Node.js wasn't found in any of the usual locations. Tried Homebrew kegs (node@22, node@20) and the bare "
        "/usr/local/bin/node + /opt/homebrew/bin/node symlinks. Install Node 20+ \xE2\x80\x94 `brew install node@22` "
        "\xE2\x80\x94 and try again. Or set QUORVALE_NODE_PATH to your node binary's absolute path.");
}

shell::Result<std::string> locate_node() { return locate_node_among(kCandidates); }

}  // namespace qv::sidecar
