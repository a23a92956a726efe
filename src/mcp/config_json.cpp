/*
 * Turns the text of a JSON configuration file into a Json value and back into text in one fixed
 * layout. parse_config_json first measures nesting depth, then hands the text to the library
 * reader, and rewrites any reader error as a reason plus a line and column worked out here, so the
 * message never quotes the file's contents. format_config_json walks the value recursively through
 * write_value, which sends strings to write_string and floating-point numbers to write_double.
 * is_blank_text lets a caller treat an empty or white-space-only file as having no document at
 * all.
 */
#include "mcp/config_json.h"

#include "shell/base/json_depth.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::mcp {

namespace {

// Deeper documents are refused: the writer below recurses once per level and
// runs on the main thread, and no real configuration file nests this deep.
constexpr int kMaxDepth = 128;

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
    // Bytes are read as unsigned so that lead bytes at or above 0x80 compare correctly against the
    // thresholds below.
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    // The lead byte gives the length: 0xF0 and above means 4 bytes, 0xE0 and above 3, anything
    // else 2. The mask keeps the payload bits, so for n = 3 it is 0x3F >> 2 = 0x0F.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    char32_t cp = c & (0x3F >> (n - 1));
    // Each continuation byte adds 6 bits. The bound on s.size() stops the loop at the end of the
    // text, yet i still moves on by the full n.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    i += n;
    return cp;
}

bool is_unicode_space(char32_t c) {
    // Covers the ASCII controls from tab to carriage return, the space, and the Unicode space and
    // separator code points.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Line and column (both from 1; the column counts characters) of the byte at `offset`.
std::string position_text(std::string_view text, size_t offset) {
    // Clamping lets a caller pass text.size() to point just past the end.
    if (offset > text.size()) offset = text.size();
    size_t line = 1, col = 1, i = 0;
    while (i < offset) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
            ++i;
        } else {
            // A multi-byte character moves one column, not one column per byte. For example, an
            // offset just past "é" on the first line reports column 2.
            next_code_point(text, i);
            ++col;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// The reader's message without its "[json.exception...] parse error at ...: "
// prefix and without the "last read" token, which repeats the user's text.
std::string fault_reason(const std::string& what) {
    std::string msg = what;
    // Drops everything up to the first ": " after "parse error", which takes out both the
    // exception tag and the reader's own position, since the caller appends a position computed
    // here.
    auto pe = msg.find("parse error");
    if (pe != std::string::npos) {
        auto colon = msg.find(": ", pe);
        if (colon != std::string::npos) msg.erase(0, colon + 2);
    }
    auto last = msg.find("; last read: '");
    if (last != std::string::npos) {
        // Only the expectation is carried over from the tail, and only when the message ends with
        // one of these exact phrases. Any other tail is dropped together with the last-read token.
        std::string expected;
        static constexpr std::string_view kExpected[] = {
            "true literal", "false literal", "null literal", "string literal", "number literal", "'['", "'{'",
            "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"};
        for (auto e : kExpected) {
            std::string tail = "'; expected " + std::string(e);
            if (msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) {
                expected = "; expected " + std::string(e);
                break;
            }
        }
        // Cuts from "; last read" to the end, which removes the quoted text the reader last took
        // from the user's file.
        msg.erase(last);
        msg += expected;
    }
    return msg;
}

void write_string(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Shortest round-trip digits, laid out in plain notation for moderate
// exponents and as d.ddde-N / d.dddeN otherwise.
bool write_double(double v, std::string& out) {
    if (!std::isfinite(v)) return false;
    char buf[64];
    // Without a precision argument, to_chars gives the shortest digits that read back as the same
    // double. For example, 1234.5 comes out as "1.2345e+03", which below becomes digits "12345"
    // and exp10 3.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    bool negative = !sci.empty() && sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view es = sci.substr(epos + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);

    int length = static_cast<int>(digits.size());
    // Worked cases: 100.0 gives digits "1" and kk 3, so the first branch writes "100.0". 1234.5
    // gives kk 4 with length 5, so the second branch writes "1234.5". 0.001 gives kk -2, so the
    // third branch writes "0.001". 1e20 gives kk 21, so the last branch writes "1e20".
    int kk = exp10 + 1;  // position of the decimal point after the first digit
    if (negative) out += '-';
    // When every digit falls before the decimal point, the value gets ".0" so that it reads back
    // as a floating-point number rather than an integer.
    if (kk >= length && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return true;
}

// Returns false when write_double refuses a value or when the type is none of those listed, and
// that failure is passed up through each level. indent is the column where the current container's
// closing bracket sits, and its members go two spaces further in.
bool write_value(const shell::Json& v, size_t indent, std::string& out) {
    using T = shell::Json::value_t;
    switch (v.type()) {
        case T::object: {
            if (v.empty()) {
                out += "{}";
                return true;
            }
            out += "{\n";
            size_t i = 0;
            for (auto it = v.begin(); it != v.end(); ++it, ++i) {
                out.append(indent + 2, ' ');
                write_string(it.key(), out);
                out += ": ";
                if (!write_value(it.value(), indent + 2, out)) return false;
                // The comma goes after each member except the last, which is what keeps the output
                // valid JSON.
                if (i + 1 < v.size()) out += ',';
                out += '\n';
            }
            out.append(indent, ' ');
            out += '}';
            return true;
        }
        case T::array: {
            if (v.empty()) {
                out += "[]";
                return true;
            }
            out += "[\n";
            for (size_t i = 0; i < v.size(); ++i) {
                out.append(indent + 2, ' ');
                if (!write_value(v[i], indent + 2, out)) return false;
                if (i + 1 < v.size()) out += ',';
                out += '\n';
            }
            out.append(indent, ' ');
            out += ']';
            return true;
        }
        case T::string: write_string(v.get_ref<const std::string&>(), out); return true;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return true;
        case T::null: out += "null"; return true;
        case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
        case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
        case T::number_float: return write_double(v.get<double>(), out);
        default: return false;
    }
}

}  // namespace

// Decodes one character at a time, so it relies on the text being valid UTF-8. Empty text counts
// as blank.
bool is_blank_text(std::string_view text) {
    size_t i = 0;
    while (i < text.size())
        if (!is_unicode_space(next_code_point(text, i))) return false;
    return true;
}

shell::Result<shell::Json> parse_config_json(std::string_view text) {
    // The depth check runs before the reader, so a document nested deeper than kMaxDepth never
    // reaches the reader or the recursive writer. The error then points at the place where the
    // limit is crossed.
    if (auto deep = shell::json_nesting_beyond(text, kMaxDepth)) return shell::err("recursion limit exceeded at " + position_text(text, *deep));
    try {
        return shell::Json::parse(text.begin(), text.end());
    } catch (const shell::Json::parse_error& e) {
        // `byte` counts from 1 and names the last byte the reader took.
        size_t offset = e.byte > 0 ? e.byte - 1 : 0;
        return shell::err(fault_reason(e.what()) + " at " + position_text(text, offset));
    } catch (const shell::Json::out_of_range& e) {
        // A number beyond the range of a double: the message quotes the literal
        // (only digits and signs), which locates it in the text.
        std::string what = e.what();
        auto open = what.find('\'');
        auto close = what.rfind('\'');
        size_t offset = text.size();
        if (open != std::string::npos && close > open) {
            // The offset is the first place the quoted literal appears in the text. If it is not
            // found, the position reported is the end of the text.
            auto at = text.find(what.substr(open + 1, close - open - 1));
            if (at != std::string_view::npos) offset = at;
        }
        return shell::err("number out of range at " + position_text(text, offset));
    } catch (const std::exception&) {
        return shell::err("invalid JSON");
    }
}

shell::Result<std::string> format_config_json(const shell::Json& doc) {
    std::string out;
    // Every failure of write_value, whatever its cause, is reported with this one message.
    if (!write_value(doc, 0, out)) return shell::err("number out of range");
    return out;
}

}  // namespace qv::mcp
