#include "projects/active_project.h"

#include "projects/home.h"
#include "projects/path_text.h"
#include "shell/base/file_io.h"
#include "shell/base/utf8.h"
#include "shell/process/child.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::projects {

namespace {

// Deeper documents are treated as invalid: printing them back would recurse
// once per level, and a hostile file must not be able to exhaust the stack.
constexpr int kMaxDepth = 128;

std::mutex& state_file_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

shell::Json previous_state(const std::optional<std::string>& file_text) {
    const auto empty = shell::Json::object();
    if (!file_text || !shell::is_valid_utf8(*file_text)) return empty;
    const std::string& text = *file_text;
    if (trim_unicode_whitespace(text).empty()) return empty;
    // The JSON reader would skip a byte-order mark; it is not JSON, so refuse it.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) return empty;
    bool too_deep = false;
    auto depth_guard = [&](int depth, shell::Json::parse_event_t, shell::Json&) {
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
    };
    shell::Json parsed = shell::Json::parse(text, depth_guard, /*allow_exceptions=*/false);
    if (too_deep || parsed.is_discarded()) return empty;
    return parsed;
}

shell::Json next_state(const shell::Json& previous, const std::string& path, const std::string& now) {
    shell::Json recents = shell::Json::array();
    recents.push_back({{"name", display_name(path)}, {"openedAt", now}, {"path", path}});
    if (previous.is_object()) {
        auto it = previous.find("recents");
        if (it != previous.end() && it->is_array()) {
            for (const auto& e : *it) {
                if (recents.size() >= kMaxRecents) break;
                if (e.is_object()) {
                    auto p = e.find("path");
                    if (p != e.end() && p->is_string() && p->get_ref<const std::string&>() == path) continue;
                }
                recents.push_back(e);
            }
        }
    }
    return shell::Json{{"currentProjectPath", path}, {"recents", std::move(recents)}, {"v", 1}};
}

shell::Result<std::string> serialize_state(const shell::Json& state) {
    try {
        // dump(2) sorts keys (std::map objects), writes "{}"/"[]" for empty
        // containers, escapes \b \t \n \f \r and other controls as \u00xx in
        // lower case, and with ensure_ascii off leaves non-ASCII text raw.
        return state.dump(2, ' ', false, shell::Json::error_handler_t::strict);
    } catch (const shell::Json::exception& e) {
        return shell::err(e.what());
    }
}

shell::Result<void> write_active_project(const std::string& path) {
    auto home = dirs_home();
    if (!home) return shell::err(home.error());
    const std::string data_dir = join_path(*home, kDataDirName);
    const std::string state_path = join_path(data_dir, "state.json");
    const std::string tmp_path = join_path(data_dir, "state.json.tmp");

    if (auto r = shell::create_dir_all(data_dir); !r) return shell::err("create " + data_dir + ": " + r.error());

    // Held from the read to the rename: one temporary file serves every call,
    // and each update must start from the state the previous one wrote.
    std::lock_guard lock(state_file_mutex());

    auto text = shell::read_whole_file(state_path);
    shell::Json next = next_state(previous_state(text ? std::optional(std::move(*text)) : std::nullopt), path,
                                  chrono_now_iso());
    auto bytes = serialize_state(next);
    if (!bytes) return shell::err("serialize state: " + bytes.error());

    if (auto r = shell::write_new_file(tmp_path, *bytes, 0600, true); !r) return shell::err("write " + tmp_path + ": " + r.error());
    if (::rename(tmp_path.c_str(), state_path.c_str()) != 0)
        return shell::err("rename " + tmp_path + " \u2192 " + state_path + ": " + shell::os_error_text(errno));
    // Owner only; a failure leaves the mode the file was created with.
    (void)::chmod(state_path.c_str(), 0600);
    shell::sync_dir(data_dir);
    return {};
}

shell::Task<shell::CommandResult> set_active_project(std::string path) {
    auto r = projects::write_active_project(path);
    if (!r) co_return shell::err(r.error());
    co_return shell::Json(nullptr);
}

}  // namespace qv::projects
