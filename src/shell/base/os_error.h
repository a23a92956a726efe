// The operating system's text for an errno value. Any thread.
#pragma once

#include <string>

namespace shell {

// In the form "{strerror} (os error {n})", for example
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace shell
