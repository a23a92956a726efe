#include "shell/update/base64.h"

#include <cstdint>

namespace shell::update {

namespace {

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string at(const char* what, unsigned char c, size_t offset) {
    return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // Symbols are checked before the length, so a stray character is named
    // even in a text of the wrong length.
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Padding only in the last two places of the last group.
            if (text.size() % 4 != 0 || i + 2 < text.size() || (pad == 0 && i + 1 < text.size() && text[i + 1] != '='))
                return err("Invalid padding.");
            ++pad;
        } else if (pad > 0) {
            return err("Invalid padding.");
        } else if (sextet(c) < 0) {
            return err(at("Invalid symbol", c, i));
        }
    }
    if (text.size() % 4 != 0) return err("Invalid input length.");

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t acc = 0;
        size_t real = 0;
        for (size_t j = 0; j < 4; ++j) {
            auto c = static_cast<unsigned char>(text[i + j]);
            acc <<= 6;
            if (c != '=') {
                acc |= static_cast<uint32_t>(sextet(c));
                ++real;
            }
        }
        // Bits that padding drops must be zero, or two texts would give the same bytes.
        if (real == 2 && (acc & 0xFFFF) != 0) {
            size_t last = i + 1;
            return err(at("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
        }
        if (real == 3 && (acc & 0xFF) != 0) {
            size_t last = i + 2;
            return err(at("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
        }
        out += static_cast<char>((acc >> 16) & 0xFF);
        if (real >= 3) out += static_cast<char>((acc >> 8) & 0xFF);
        if (real == 4) out += static_cast<char>(acc & 0xFF);
    }
    return out;
}

}  // namespace shell::update
