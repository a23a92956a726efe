// A diagnostic line on standard error, written with one write() so lines of
// concurrent threads never mix mid-line. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <unistd.h>

namespace shell {

inline void diag_line(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) return;  // nowhere to report a failing stderr
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace shell
