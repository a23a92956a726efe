/*
 * Renders an errno value as its strerror text followed by the number.
 */
#include "shell/base/os_error.h"

#include <cstring>

namespace shell {

std::string os_error_text(int errnum) {
    return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace shell
