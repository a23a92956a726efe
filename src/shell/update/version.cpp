/*
 * Parses Semantic Versioning text into a Version, prints it back and orders two versions. A Parser
 * keeps one index into the text: parse_version calls number and dot for major, minor and patch,
 * then identifiers for an optional part after "-" and another after "+", and refuses anything left
 * over. Each failure returns an error text naming the part being read and, where there is one, the
 * byte found. compare checks the three numbers, then the pre-release lists and finally the build
 * lists, through compare_lists and compare_ident.
 */
#include "shell/update/version.h"

#include <algorithm>

namespace shell::update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Printable ASCII is shown quoted, any other byte as lowercase hex, so a tab reads "byte 0x09" in
// the error text.
std::string show(char c) {
    if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) return std::string("'") + c + "'";
    static const char* hex = "0123456789abcdef";
    auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

struct Parser {
    std::string_view s;
    size_t i = 0;

    // The test before each step keeps v * 10 + d within 64 bits: in "18446744073709551616" the
    // last digit meets v = 1844674407370955161, above (UINT64_MAX - 6) / 10, and fails as too
    // large.
    Result<uint64_t> number(const char* what) {
        if (i >= s.size()) return err(std::string("unexpected end of input while parsing the ") + what);
        if (!is_digit(s[i]))
            return err("unexpected character " + show(s[i]) + " while parsing the " + what);
        size_t start = i;
        uint64_t v = 0;
        while (i < s.size() && is_digit(s[i])) {
            uint64_t d = static_cast<uint64_t>(s[i] - '0');
            if (v > (UINT64_MAX - d) / 10) return err(std::string("the ") + what + " is too large");
            v = v * 10 + d;
            ++i;
        }
        // Checked after the run, so "0" passes while "01" fails, and an over-long number reports
        // overflow first.
        if (i - start > 1 && s[start] == '0') return err(std::string("leading zero in the ") + what);
        return v;
    }

    Result<void> dot(const char* after) {
        if (i >= s.size()) return err(std::string("unexpected end of input after the ") + after);
        if (s[i] != '.') return err("unexpected character " + show(s[i]) + " after the " + after);
        ++i;
        return {};
    }

    // Dot-separated identifiers up to `stop` or the end.
    Result<std::vector<std::string>> identifiers(const char* what, bool numeric_no_leading_zero, char stop) {
        // Each pass takes one identifier; an empty one, as in "1.0.0-" or "1.0.0-a..b", fails, so
        // a parsed part holds at least one.
        std::vector<std::string> out;
        for (;;) {
            size_t start = i;
            while (i < s.size() && s[i] != '.' && s[i] != stop) {
                if (!is_ident_char(s[i]))
                    return err("unexpected character " + show(s[i]) + " in the " + what);
                ++i;
            }
            std::string_view id = s.substr(start, i - start);
            if (id.empty()) return err(std::string("empty identifier in the ") + what);
            // Only the pre-release part refuses numeric identifiers such as "01"; build
            // identifiers like "001" stay as written.
            if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0')
                return err(std::string("leading zero in a numeric identifier of the ") + what);
            out.emplace_back(id);
            if (i < s.size() && s[i] == '.') {
                ++i;
                continue;
            }
            return out;
        }
    }
};

// Identifiers of digits compare by value (leading zeros, allowed in build
// parts, then by length so the order stays total) and sort below the others.
std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
    // "10" beats "9" by stripped length; "07" and "7" strip alike and the longer original is
    // greater; "0" strips to empty and sorts lowest. A numeric identifier is below any other, so
    // "9" < "alpha".
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        auto strip = [](const std::string& s) {
            size_t k = s.find_first_not_of('0');
            return k == std::string::npos ? std::string_view() : std::string_view(s).substr(k);
        };
        std::string_view sa = strip(a), sb = strip(b);
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (auto c = sa.compare(sb); c != 0) return c <=> 0;
        return a.size() <=> b.size();
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first unequal pair decides; when one list is a prefix of the other the shorter is lower, so
// ["alpha"] < ["alpha", "1"].
std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t k = 0; k < a.size() && k < b.size(); ++k)
        if (auto c = compare_ident(a[k], b[k]); c != 0) return c;
    return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += '.';
        out += s;
    }
    return out;
}

}  // namespace

std::string Version::text() const {
    std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) t += "-" + join(pre);
    if (!build.empty()) t += "+" + join(build);
    return t;
}

Result<Version> parse_version(std::string_view text) {
    if (text.empty()) return err("empty text, expected a semantic version such as 1.2.3");
    Parser p{text};
    Version v;
    auto major = p.number("major number");
    if (!major) return err(major.error());
    if (auto d = p.dot("major number"); !d) return err(d.error());
    auto minor = p.number("minor number");
    if (!minor) return err(minor.error());
    if (auto d = p.dot("minor number"); !d) return err(d.error());
    auto patch = p.number("patch number");
    if (!patch) return err(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (p.i < text.size() && text[p.i] == '-') {
        ++p.i;
        auto pre = p.identifiers("pre-release part", true, '+');
        if (!pre) return err(pre.error());
        v.pre = std::move(*pre);
    }
    if (p.i < text.size() && text[p.i] == '+') {
        ++p.i;
        auto build = p.identifiers("build part", false, '\0');
        if (!build) return err(build.error());
        v.build = std::move(*build);
    }
    if (p.i < text.size()) return err("unexpected character " + show(text[p.i]) + " after the patch number");
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without pre-release ranks above the same numbers with one: 1.0.0-rc.1 < 1.0.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
    // Equal is returned only for identical identifiers, so 1.0.0+1 and 1.0.0+01 still differ.
    return compare_lists(a.build, b.build);
}

}  // namespace shell::update
