// The failure page: a script that replaces the start page's body with a short
// report of why the local server did not start. Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::sidecar {

// The message fit for a double-quoted JavaScript string: backslash, double
// quote, line feed and carriage return escaped, nothing else changed.
std::string escape_failure_message(std::string_view message);

// The script; the message reaches the page as text only (textContent).
std::string failure_page_script(std::string_view message);

}  // namespace qv::sidecar
