// JavaScript string literals, and the script navigation built on them: the one
// way a window is sent to a URL (the script replaces the window's location, so
// the page shown before leaves no history entry). Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// `text` as a double-quoted JavaScript string literal: backslash and double
// quote escaped, \t \n \r \0 for those, \u{hex} for any other character that is
// not printable, everything else (single quote included) unchanged. Bytes
// that are not UTF-8 are written as \u{fffd}.
std::string js_string_literal(std::string_view text);

// "window.location.replace(\"…\")" for the URL.
std::string navigation_script(std::string_view url);

}  // namespace shell
