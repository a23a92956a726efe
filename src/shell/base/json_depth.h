// A bracket scan of a JSON text before it is parsed: a hostile text nested
// far too deep costs one pass and builds nothing. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace shell {

// The offset of the first bracket (outside strings) that opens a level deeper
// than `max_depth`, or nothing when the text stays within it.
std::optional<size_t> json_nesting_beyond(std::string_view text, int max_depth);

}  // namespace shell
