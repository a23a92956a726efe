// Text helpers shared by the project commands: Unicode white-space trimming
// and POSIX-style path components. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::projects {

// `s` without Unicode White_Space characters at either end. Ill-formed UTF-8
// is never white space and is kept.
std::string_view trim_unicode_whitespace(std::string_view s);

// One component of a path split the POSIX way.
enum class ComponentKind { Root, CurDir, ParentDir, Normal };
struct Component {
    ComponentKind kind;
    std::string_view text;
};

// Components of `path`: a leading "/" gives Root; repeated and trailing
// slashes are ignored, and so is every "." but a leading one.
std::vector<Component> path_components(std::string_view path);

// The last component when it is a plain name, else the whole path
// ("", "/", ".", "/p/.." give themselves).
std::string display_name(std::string_view path);

}  // namespace qv::projects
