// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, the way a lossy
// decoder does it (maximal subparts, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view s);

}  // namespace shell
