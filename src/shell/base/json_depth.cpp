/*
 * Tracks bracket depth in one pass and ignores brackets inside strings by following string and
 * escape state. The scan stops at the first bracket that goes past max_depth.
 */
#include "shell/base/json_depth.h"

namespace shell {

std::optional<size_t> json_nesting_beyond(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, "[[[" returns 2, the offset of the third bracket.
            if (++depth > max_depth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace shell
