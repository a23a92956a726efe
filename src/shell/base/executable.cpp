/*
 * Reads /proc/self/exe once, on the first call, and keeps that result, an error included, in a
 * function-local static that every later call returns.
 */
#include "shell/base/executable.h"

#include "shell/base/os_error.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace shell {

Result<std::string> executable_path() {
    static const Result<std::string> first = []() -> Result<std::string> {
        char buf[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n < 0) return err(os_error_text(errno));
        return std::string(buf, static_cast<size_t>(n));
    }();
    return first;
}

}  // namespace shell
