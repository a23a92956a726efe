// Diagnostic lines of the sign-in on standard error, "[quorvale] " first.
// One write per line, so lines of the refresh threads never mix mid-line.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unistd.h>

namespace qv::cloud {

inline void diag_line(std::string_view text) {
    std::string line = "[quorvale] ";
    line.append(text).push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;  // nowhere to report a failing stderr
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace qv::cloud
