/*
 * Implements POSIX-style path text operations and the lookup of well-known folders, and dispatches
 * the path area's page commands to them. normalize and resolve pass their text through fold, which
 * collapses components and returns them without a leading or trailing slash, and then add those
 * slashes back themselves; join ends in normalize. Folder lookup tries an environment variable
 * holding an absolute path first, then falls back to a folder under home or to GLib's answer, and
 * the app-* ids append the application's identifier. handle_command reads the call's arguments,
 * replies with JSON or with an error, and returns false only for a command it does not know.
 */
#include "shell/bridge/core_path.h"

#include "shell/core/app_context.h"
#include "shell/bridge/args.h"
#include "shell/bridge/command.h"

#include <glib.h>

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace shell::path {

namespace {

// Folds the components of `p`: "" and "." vanish, ".." removes the component
// before it; a ".." with nothing left to remove is kept only for relative
// paths (an absolute path cannot go above its root).
std::string fold(std::string_view p, bool allow_above_root) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The loop runs one step past the last slash (i <= size), so that the final component, which
    // has no slash after it, is still taken; for "a/b" it yields "a", then "b", and stops with i
    // at 4.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            // A ".." cancels the component before it unless that component is itself a kept "..".
            // So the relative "a/../.." folds to "..", and the absolute "/a/../.." drops its extra
            // ".." and folds to empty.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (allow_above_root)
                parts.push_back(c);
            continue;
        }
        parts.push_back(c);
    }
    // The components are joined with no leading or trailing slash.
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

// Only values that start with '/' count, so an unset, empty or relative variable falls through to
// the caller's fallback.
std::optional<std::string> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

// GLib's home folder is used only when $HOME is not absolute, and only when GLib's answer is
// absolute too.
Result<std::string> home_dir() {
    if (auto h = absolute_env("HOME")) return *h;
    const char* g = g_get_home_dir();
    if (g && g[0] == '/') return std::string(g);
    return err("the home folder is not known");
}

// An error about the home folder is passed on unchanged. For example, with XDG_CONFIG_HOME unset
// and HOME=/home/u, the result is /home/u/.config.
Result<std::string> xdg_dir(const char* var, std::string_view fallback_under_home) {
    if (auto v = absolute_env(var)) return *v;
    auto home = home_dir();
    if (!home) return home;
    return *home + "/" + std::string(fallback_under_home);
}

Result<std::string> special_dir(GUserDirectory which, std::string_view id) {
    const char* d = g_get_user_special_dir(which);
    // A null or empty answer means that the user folder is not set. The id is quoted in the error
    // message.
    if (!d || !*d) return err("the " + std::string(id) + " folder is not known");
    return std::string(d);
}

Result<std::string> with_identifier(Result<std::string> base, const AppHandle& app) {
    // An error in base is reported before the application is checked.
    if (!base) return base;
    if (!app) return err("no application");
    const std::string& id = app.context().config.identifier;
    // The identifier becomes a single path component, so a value that is empty, contains '/', or
    // is "." or ".." is refused.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..")
        return err("the application identifier is not usable as a folder name");
    return *base + "/" + id;
}

}  // namespace

std::string normalize(std::string_view p) {
    if (p.empty()) return ".";
    const bool absolute = p.front() == '/';
    const bool trailing = p.back() == '/';
    // fold may keep a leading ".." only for a relative path. For example, "/a/../../b/" folds to
    // "b", gets its trailing slash back as "b/", and becomes "/b/".
    std::string s = fold(p, !absolute);
    // When everything folds away, an absolute path becomes "/". A relative one becomes "." or, if
    // it had a trailing slash, "./".
    if (s.empty()) {
        if (absolute) return "/";
        return trailing ? "./" : ".";
    }
    if (trailing) s += '/';
    return absolute ? "/" + s : s;
}

std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        // Empty parts are skipped so they add no doubled slash. If no non-empty part is given, the
        // result is "." and normalize is not called.
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    if (joined.empty()) return ".";
    return normalize(joined);
}

// Walks the parts from last to first, with index 0 standing for cwd, and puts each non-empty part
// in front until one starts with '/'. For {"a", "/x", "y/.."} with cwd "/w", acc becomes "y/../"
// and then "/x/y/../", which folds to "x" and gives "/x".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string acc;
    bool absolute = false;
    for (size_t i = parts.size() + 1; i-- > 0 && !absolute;) {
        std::string_view p = i == 0 ? cwd : std::string_view(parts[i - 1]);
        if (p.empty()) continue;
        acc = std::string(p) + "/" + acc;
        absolute = p.front() == '/';
    }
    // acc always ends in '/', and fold drops that slash, so no trailing slash survives. If even
    // cwd is relative, leading ".." parts are kept, and an empty result becomes ".".
    std::string s = fold(acc, !absolute);
    if (absolute) return "/" + s;
    return s.empty() ? "." : s;
}

std::string basename(std::string_view p, std::string_view ext) {
    size_t end = p.size();
    while (end > 0 && p[end - 1] == '/') --end;
    // Trailing slashes are cut first, so "/a/b//" gives "b" and "/" gives "".
    p = p.substr(0, end);
    size_t slash = p.rfind('/');
    std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // The suffix is removed only when it is strictly shorter than the base: basename("x.js",
    // ".js") is "x", but basename(".js", ".js") stays ".js".
    if (!ext.empty() && base.size() > ext.size() && base.substr(base.size() - ext.size()) == ext)
        base.remove_suffix(ext.size());
    return std::string(base);
}

std::string dirname(std::string_view p) {
    if (p.empty()) return ".";
    const bool root = p.front() == '/';
    // The end of the dirname: the slash run before the last component, trailing
    // slashes ignored.
    size_t end = std::string_view::npos;
    bool in_trailing_slashes = true;
    // The scan goes from the end down to index 1, never reaching index 0, so a leading slash is
    // never taken as the separator. "/a/b/" skips its final slash, passes "b", stops at index 2
    // and returns "/a". "/a" finds no separator and returns "/".
    for (size_t i = p.size() - 1; i >= 1; --i) {
        if (p[i] == '/') {
            if (!in_trailing_slashes) {
                end = i;
                break;
            }
        } else {
            in_trailing_slashes = false;
        }
    }
    if (end == std::string_view::npos) return root ? "/" : ".";
    // "//a" stops at index 1, and both of its leading slashes are kept as "//".
    if (root && end == 1) return "//";
    return std::string(p.substr(0, end));
}

std::string extname(std::string_view p) {
    std::ptrdiff_t start_dot = -1, start_part = 0, end = -1;
    bool matched_slash = true;
    // 0: no dot yet seen after a character; 1: more than one dot; -1: a
    // character before the dot (so it is not a leading dot).
    int pre_dot = 0;
    // Scans the last component backwards, ignoring trailing slashes. end is one past its last
    // character, start_dot is its last dot and start_part is its first index. For "a/b.tar.gz" the
    // scan gives start_dot 7 and end 10, so the result is ".gz".
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(p.size()) - 1; i >= 0; --i) {
        const char c = p[static_cast<size_t>(i)];
        if (c == '/') {
            if (!matched_slash) {
                start_part = i + 1;
                break;
            }
            continue;
        }
        if (end == -1) {
            matched_slash = false;
            end = i + 1;
        }
        if (c == '.') {
            if (start_dot == -1)
                start_dot = i;
            else if (pre_dot != 1)
                pre_dot = 1;
        } else if (start_dot != -1) {
            pre_dot = -1;
        }
    }
    // pre_dot still 0 means no character precedes the dot, as in ".bashrc", so the result is "".
    // The second clause matches the component "..", where end is 2, start_dot is 1 and start_part
    // is 0.
    if (start_dot == -1 || end == -1 || pre_dot == 0 ||
        (pre_dot == 1 && start_dot == end - 1 && start_dot == start_part + 1))
        return "";
    return std::string(p.substr(static_cast<size_t>(start_dot), static_cast<size_t>(end - start_dot)));
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

Result<std::string> resolve_directory(std::string_view id, const AppHandle& app) {
    if (id == "home") return home_dir();
    if (id == "config") return xdg_dir("XDG_CONFIG_HOME", ".config");
    if (id == "data" || id == "local-data") return xdg_dir("XDG_DATA_HOME", ".local/share");
    if (id == "cache") return xdg_dir("XDG_CACHE_HOME", ".cache");
    if (id == "state") return xdg_dir("XDG_STATE_HOME", ".local/state");
    // The runtime folder has no fallback.
    if (id == "runtime") {
        if (auto v = absolute_env("XDG_RUNTIME_DIR")) return *v;
        return err("the runtime folder is not known");
    }
    if (id == "temp") {
        // "/tmp" is used when TMPDIR is unset or not absolute.
        if (auto v = absolute_env("TMPDIR")) return *v;
        return std::string("/tmp");
    }
    if (id == "resource") {
        if (!app) return err("no application");
        return app.resource_dir();
    }
    // The base folder is resolved before the application is checked, so a missing home folder is
    // reported first.
    if (id == "app-config") return with_identifier(xdg_dir("XDG_CONFIG_HOME", ".config"), app);
    if (id == "app-data" || id == "app-local-data") return with_identifier(xdg_dir("XDG_DATA_HOME", ".local/share"), app);
    if (id == "app-cache") return with_identifier(xdg_dir("XDG_CACHE_HOME", ".cache"), app);
    // For example, with XDG_STATE_HOME unset, HOME=/home/u and the identifier com.x, the result is
    // /home/u/.local/state/com.x/logs.
    if (id == "app-log") {
        auto d = with_identifier(xdg_dir("XDG_STATE_HOME", ".local/state"), app);
        if (!d) return d;
        return *d + "/logs";
    }
    // Maps the remaining ids to GLib's user-directory constants. The matched name is passed on for
    // use in the error message.
    static constexpr std::pair<std::string_view, GUserDirectory> kUserDirs[] = {
        {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
        {"download", G_USER_DIRECTORY_DOWNLOAD}, {"picture", G_USER_DIRECTORY_PICTURES},
        {"video", G_USER_DIRECTORY_VIDEOS},      {"audio", G_USER_DIRECTORY_MUSIC},
        {"public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"template", G_USER_DIRECTORY_TEMPLATES},
    };
    for (const auto& [name, which] : kUserDirs)
        if (id == name) return special_dir(which, name);
    return err("unknown directory `" + std::string(id) + "`");
}

bool handle_command(std::string_view command, Invoke& call) {
    // Reads the required "path" string and replies with either the argument error or fn's result
    // as JSON. The branch that calls it then reports the command as handled.
    auto one_path = [&](auto fn) {
        auto p = args::string(call, "path");
        if (!p) return reply(call, err(p.error()));
        reply(call, Json(fn(*p)));
    };
    if (command == "normalize") {
        one_path([](const std::string& p) { return normalize(p); });
    } else if (command == "dirname") {
        one_path([](const std::string& p) { return dirname(p); });
    } else if (command == "extname") {
        one_path([](const std::string& p) { return extname(p); });
    } else if (command == "is_absolute") {
        one_path([](const std::string& p) { return is_absolute(p); });
    } else if (command == "basename") {
        auto p = args::string(call, "path");
        // The comma expression sends the error reply and still returns true, because the command
        // is this area's.
        if (!p) return reply(call, err(p.error())), true;
        // When "ext" is absent, nothing is stripped.
        auto ext = args::optional_string(call, "ext");
        if (!ext) return reply(call, err(ext.error())), true;
        reply(call, Json(basename(*p, ext->value_or(""))));
    } else if (command == "join" || command == "resolve") {
        auto parts = args::strings(call, "paths");
        if (!parts) return reply(call, err(parts.error())), true;
        if (command == "join") {
            reply(call, Json(join(*parts)));
        } else {
            std::string cwd;
            // With a null buffer, getcwd allocates one of the size it needs, which is released
            // with free. If getcwd fails, "/" stands in as the cwd.
            if (char* c = ::getcwd(nullptr, 0)) {
                cwd = c;
                std::free(c);
            } else {
                cwd = "/";
            }
            reply(call, Json(resolve(*parts, cwd)));
        }
    } else if (command == "resolve_directory") {
        auto id = args::string(call, "directory");
        if (!id) return reply(call, err(id.error())), true;
        auto sub = args::optional_string(call, "path");
        if (!sub) return reply(call, err(sub.error())), true;
        auto dir = resolve_directory(*id, call.app);
        if (!dir) return reply(call, err(dir.error())), true;
        // A sub-path is joined, and so normalized, only when it is given and non-empty. For the
        // cache folder /home/u/.cache, the path "x/../y" gives /home/u/.cache/y, and "/etc" gives
        // /home/u/.cache/etc.
        reply(call, Json(*sub && !(*sub)->empty() ? join({*dir, **sub}) : *dir));
    } else {
        // An unknown command gets no reply here.
        return false;
    }
    return true;
}

}  // namespace shell::path
