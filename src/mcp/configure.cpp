/*
 * Builds the answer for configure_mcp. It checks for the bundled server script and the Node
 * runtime, then writes an entry that runs Node on that script into the configuration of each
 * detected application. It then runs one verification and reports each application's outcome, the
 * verification and a fixed note as JSON. A missing resource folder, script, Node or home folder
 * fails the whole command before any file is written. A failed write is recorded for that
 * application only, and the loop goes on.
 */
#include "mcp/configure.h"

#include "mcp/config_writer.h"
#include "projects/home.h"
#include "shell/base/utf8.h"
#include "sidecar/node_lookup.h"
#include "sidecar/server_script.h"

#include <filesystem>
#include <sys/stat.h>

namespace qv::mcp {

const std::string_view kMcpSetupNote =
    "Restart your AI app to load the connection. If you previously added a cloud-only 'quorvale' connector, you "
    "can remove it \xE2\x80\x94 this one covers both local and sync projects.";

shell::Json McpClientResult::to_json() const {
    shell::Json j{{"client", client}, {"installed", installed}, {"written", written}};
    if (path) j["path"] = *path;
    if (error) j["error"] = *error;
    return j;
}

shell::Json McpSetupResult::to_json() const {
    shell::Json list = shell::Json::array();
    for (const auto& s : servers) list.push_back(s.to_json());
    return shell::Json{{"anyWritten", any_written},
                       {"note", std::string(kMcpSetupNote)},
                       {"serverName", std::string(kMcpServerName)},
                       {"servers", std::move(list)},
                       {"verification", verification.to_json()}};
}

namespace {

// True for any existing path, whether file or folder. A stat failure for any reason counts as
// absent.
bool entry_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

shell::CommandResult configure_mcp_in(const shell::Result<std::string>& resource_dir) {
    if (!resource_dir) return shell::err(sidecar::resource_dir_error_text(resource_dir.error()));

    const std::string script =
        (std::filesystem::path(*resource_dir) / "resources" / "mcp-local" / "server.cjs").string();
    if (!entry_exists(script))
        return shell::err("Bundled MCP server not found at " + shell::utf8_lossy(script) +
                          ". Did prepare-resources run before the build?");

    auto node = sidecar::locate_node();
    if (!node) return shell::err(node.error());

    shell::Json plain{{"args", shell::Json::array({shell::utf8_lossy(script)})}, {"command", shell::utf8_lossy(*node)}};
    // The copy is made before "type" is added, so plain keeps no "type" key. Targets with typed
    // set get this copy.
    shell::Json typed = plain;
    typed["type"] = "stdio";

    auto home = projects::dirs_home();
    if (!home) return shell::err(home.error());

    McpSetupResult result;
    for (const Target& t : build_targets(*home)) {
        McpClientResult r;
        r.client = t.label;
        // Applications that are not installed are still listed, with installed and written false
        // and no path or error.
        if (!entry_exists(t.detect_dir)) {
            result.servers.push_back(std::move(r));
            continue;
        }
        r.installed = true;
        if (auto w = write_mcp_server_entry(t.config_path, t.typed ? typed : plain); w) {
            r.written = true;
            r.path = shell::utf8_lossy(t.config_path);
            result.any_written = true;
        } else {
            r.error = w.error();
        }
        result.servers.push_back(std::move(r));
    }

    // Runs even when nothing was written, so the result carries a verification on every path that
    // reaches here.
    result.verification = verify_unified_server(*node, script);
    return result.to_json();
}

}  // namespace qv::mcp
