// Strict standard Base64 (RFC 4648 alphabet, "=" padding required), with a
// description of the first fault for texts that are not Base64. Any thread.
#pragma once

#include "shell/base/result.h"

#include <string>
#include <string_view>

namespace shell::update {

// The decoded bytes, or a description such as "Invalid symbol 45, offset 3."
// or "Invalid input length.". Line breaks and blanks are faults too.
Result<std::string> base64_decode(std::string_view text);

}  // namespace shell::update
