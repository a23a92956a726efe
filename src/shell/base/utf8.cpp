/*
 * Validates UTF-8 and repairs it lossily through one scanner, seq_len, which gives the length of
 * the well-formed sequence at an offset or, failing that, how many bytes to replace with one
 * U+FFFD.
 */
#include "shell/base/utf8.h"

namespace shell {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed;
// `bad` is then the length of the maximal subpart to replace.
size_t seq_len(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t n;
    // Only the second byte's range depends on the lead byte: E0 and F0 raise its floor to exclude
    // overlongs, ED lowers its ceiling to exclude surrogates, and F4 lowers it to stay at or below
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char d = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return 0;
        // bad counts the lead byte plus the continuations accepted so far, so E0 A0 41 gives bad
        // 2: one U+FFFD, then the 41 is kept.
        bad = k + 1;
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t bad;
    for (size_t i = 0; i < s.size();) {
        size_t n = seq_len(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t bad;
    for (size_t i = 0; i < s.size();) {
        size_t n = seq_len(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace shell
