#include "shell/base/js_literal.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace shell {

namespace {

// Decodes one UTF-8 sequence at `i`; -1 for an ill-formed one (one byte consumed).
char32_t decode(std::string_view s, size_t& i, bool& ok) {
    auto b = static_cast<unsigned char>(s[i]);
    ok = true;
    if (b < 0x80) return s[i++], b;
    // The lead byte's bit pattern gives the length: 110xxxxx is two bytes, 1110xxxx three,
    // 11110xxx four. A stray continuation byte or 0xF8 and above gives 0 and is rejected.
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    if (len == 0 || i + len > s.size()) return ok = false, ++i, 0;
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return ok = false, ++i, 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values above
    // U+10FFFF and surrogate halves. On failure only the lead byte is consumed, so the next byte
    // is decoded afresh.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ok = false, ++i, 0;
    i += len;
    return cp;
}

// Printable: not a control, format, surrogate, private-use or unassigned
// character, and not a separator other than the plain space.
bool printable(char32_t cp) {
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        case U_SPACE_SEPARATOR:
            // Only U+0020 counts as printable here; other spaces, such as the no-break space, are
            // escaped.
            return cp == U' ';
        default:
            return true;
    }
}

void append_hex_escape(std::string& out, char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        bool ok;
        char32_t cp = decode(text, i, ok);
        if (!ok) {
            append_hex_escape(out, 0xFFFD);
            continue;
        }
        switch (cp) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\0': out += "\\0"; break;
            default:
                // A printable character is copied as its original bytes, not re-encoded.
                if (printable(cp)) out.append(text.substr(start, i - start));
                else append_hex_escape(out, cp);
        }
    }
    out.push_back('"');
    return out;
}

std::string navigation_script(std::string_view url) { return "window.location.replace(" + js_string_literal(url) + ")"; }

}  // namespace shell
