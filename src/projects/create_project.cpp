#include "projects/create_project.h"

#include "shell/base/file_io.h"
#include "projects/home.h"
#include "projects/path_text.h"
#include "shell/base/json_describe.h"
#include "shell/process/child.h"

#include <cerrno>
#include <sys/stat.h>

namespace qv::projects {

namespace {

constexpr std::string_view kExpected = "struct TemplateFileInput";

shell::Result<std::string> string_field(const shell::Json& v) {
    if (!v.is_string()) return shell::err(shell::invalid_type_text(v, "a string"));
    return v.get<std::string>();
}

// C0 controls (NUL among them), DEL and the C1 controls (U+0080..U+009F in
// UTF-8): no file name should hold one, and a NUL would cut the path short
// at the system call.
bool has_control_character(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

shell::Result<void> check_template(const TemplateFileInput& t) {
    const std::string& rel = t.relative_path;
    if (rel.empty()) return shell::err("Template file has empty relativePath.");
    // Shown as a JSON string, so the controls are visible in the text.
    if (has_control_character(rel))
        return shell::err("Template path can't contain control characters: " +
                          shell::Json(rel).dump(-1, ' ', false, shell::Json::error_handler_t::replace));
    if (rel.find('\\') != std::string::npos)
        return shell::err("Template path uses backslashes (Windows-style); forward slashes only: " + rel);
    for (const auto& c : projects::path_components(rel)) {
        if (c.kind != projects::ComponentKind::Normal)
            return shell::err("Template path must be a simple relative path (no `..`, no leading `/`): " + rel);
    }
    return {};
}

// The folder that will hold the template's file: the project folder joined
// with every component but the last.
std::string template_parent(const std::string& target, const std::string& rel) {
    auto comps = projects::path_components(rel);
    std::string dir = target;
    for (size_t i = 0; i + 1 < comps.size(); ++i) dir = join_path(dir, comps[i].text);
    return dir;
}

}  // namespace

shell::Result<TemplateFileInput> decode_template_file_input(const shell::Json& v) {
    if (v.is_array()) {
        TemplateFileInput t;
        std::string* fields[] = {&t.relative_path, &t.content};
        for (size_t i = 0; i < v.size() && i < 2; ++i) {
            auto s = string_field(v[i]);
            if (!s) return shell::err(s.error());
            *fields[i] = std::move(*s);
        }
        if (v.size() != 2)
            return shell::err("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kExpected) +
                              " with 2 elements");
        return t;
    }
    if (v.is_object()) {
        // Members present but of the wrong type are reported before missing ones.
        auto rel = v.find("relativePath");
        auto content = v.find("content");
        TemplateFileInput t;
        if (rel != v.end()) {
            auto s = string_field(*rel);
            if (!s) return shell::err(s.error());
            t.relative_path = std::move(*s);
        }
        if (content != v.end()) {
            auto s = string_field(*content);
            if (!s) return shell::err(s.error());
            t.content = std::move(*s);
        }
        if (rel == v.end()) return shell::err("missing field `relativePath`");
        if (content == v.end()) return shell::err("missing field `content`");
        return t;
    }
    return shell::err(shell::invalid_type_text(v, kExpected));
}

shell::Result<std::string> create_project(const std::string& parent, const std::string& raw_name,
                                          const std::vector<TemplateFileInput>& templates) {
    const std::string name(trim_unicode_whitespace(raw_name));
    if (name.empty()) return shell::err("Project name is required.");
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
        return shell::err("Project name can't contain `/`, `\\`, or be `.` / `..`.");
    if (has_control_character(name)) return shell::err("Project name can't contain control characters.");

    struct stat st;
    // A NUL would cut the path short at the system call: no such folder exists.
    if (parent.find('\0') != std::string::npos || ::stat(parent.c_str(), &st) != 0)
        return shell::err("Parent directory doesn't exist: " + parent);
    if (!S_ISDIR(st.st_mode)) return shell::err("Parent path isn't a directory: " + parent);

    const std::string target = join_path(parent, name);
    if (::stat(target.c_str(), &st) == 0)
        return shell::err("A folder already exists at " + target + " \u2014 pick a different name.");

    for (const auto& t : templates) {
        if (auto r = check_template(t); !r) return shell::err(r.error());
    }

    // The folder alone, not its parents: of two calls aiming at one target,
    // only one can succeed here.
    if (::mkdir(target.c_str(), 0777) != 0) return shell::err("Failed to create folder: " + shell::os_error_text(errno));

    for (const auto& t : templates) {
        const std::string file = join_path(target, t.relative_path);
        const std::string dir = template_parent(target, t.relative_path);
        if (auto r = shell::create_dir_all(dir); !r) return shell::err("Failed to create dir " + dir + ": " + r.error());
        if (auto r = shell::write_whole_file(file, t.content, 0666, false); !r)
            return shell::err("Failed to write " + file + ": " + r.error());
    }
    return target;
}

shell::Task<shell::CommandResult> create_project_dir(std::string parent, std::string name,
                                              std::vector<TemplateFileInput> template_files) {
    auto r = projects::create_project(parent, name, template_files);
    if (!r) co_return shell::err(r.error());
    co_return shell::Json(std::move(*r));
}

}  // namespace qv::projects
