/*
 * Trims Unicode white space from both ends of UTF-8 text, and splits paths into POSIX-style
 * components whose last plain name display_name shows. The front trim decodes forward one code
 * point at a time. The back trim steps back to the lead byte of the last code point and decodes
 * from there. Only well-formed code points can be white space, so the first ill-formed byte at
 * either end stops that side's trim.
 */
#include "projects/path_text.h"

#include <cstdint>

namespace qv::projects {

namespace {

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed code point that starts at s[i] (its byte count in
// `len`); gives UINT32_MAX for anything else, which is never white space.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len = 1;
    if (c < 0x80) return c;
    // The lead byte sets the sequence length; a stray continuation byte (0x80–0xBF) gives 0 and is
    // refused here.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return UINT32_MAX;
    // Keeps only the payload bits of the lead byte: for n = 2 the mask is 0xFF >> 3 = 0x1F, so
    // 0xC2 contributes 0x02.
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return UINT32_MAX;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // An overlong form such as C0 A0 decodes to 0x20 but is below kMin[2] = 0x80, so it is refused
    // and such a "space" is never trimmed.
    if (cp < kMin[n]) return UINT32_MAX;  // overlong
    len = n;
    return cp;
}

// Byte offset where the code point ending at s[end-1] begins.
size_t start_of_last(std::string_view s, size_t end) {
    size_t i = end - 1;
    size_t steps = 0;
    // Walks back over at most three continuation bytes and never below index 0, so the lead byte
    // of a four-byte sequence is the farthest it reaches.
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && steps < 3) {
        --i;
        ++steps;
    }
    return i;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        size_t len;
        uint32_t cp = decode_at(s, begin, len);
        if (!is_white_space(cp)) break;
        begin += len;
    }
    size_t end = s.size();
    while (end > begin) {
        size_t start = start_of_last(s, end);
        size_t len;
        uint32_t cp = start >= begin ? decode_at(s, start, len) : UINT32_MAX;
        // The step back is accepted only when a well-formed code point starting there ends exactly
        // at `end`; a lone trailing 0xA0 fails this, while C2 A0 (U+00A0) is trimmed.
        if (cp == UINT32_MAX || start + len != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<Component> path_components(std::string_view path) {
    std::vector<Component> out;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({ComponentKind::Root, path.substr(0, 1)});
        i = 1;
    }
    // "." is kept only when nothing comes before it, so "./a/." gives CurDir then Normal "a".
    bool first = out.empty();
    // The loop runs while i <= size, so the part after the last slash is still visited; for "/"
    // that part is empty, and i moves past the end.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part.empty()) {
            // repeated or trailing slash
        } else if (part == ".") {
            if (first) out.push_back({ComponentKind::CurDir, part});
        } else if (part == "..") {
            out.push_back({ComponentKind::ParentDir, part});
        } else {
            out.push_back({ComponentKind::Normal, part});
        }
        first = false;
        i = j + 1;
    }
    return out;
}

std::string display_name(std::string_view path) {
    auto comps = path_components(path);
    // "/p/a" gives "a", but "/p/.." ends in ParentDir and gives the whole text.
    if (!comps.empty() && comps.back().kind == ComponentKind::Normal) return std::string(comps.back().text);
    return std::string(path);
}

}  // namespace qv::projects
