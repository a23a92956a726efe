// The basic URL parser, host parsing and serialisation.
//
// Parsing works on UTF-8 bytes: every decision of the state machine is taken on
// an ASCII byte, and percent-encoding a code point outside ASCII is the same as
// percent-encoding each byte of its UTF-8 form (every encode set holds all of
// them). The parser fills a record kept per thread, so that its buffers keep
// their capacity from one parse to the next, then writes the record out once
// into the Url's single href string with the component offsets.
#include "shell/url/url.h"

#include "shell/base/utf8.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace shell::url {

namespace {

// ---------------------------------------------------------------------------
// Percent-encode sets

using EncodeSet = std::array<bool, 256>;

// Without a base the set starts as every byte below 0x20 and every byte above 0x7E, which covers
// DEL and each byte of multi-byte UTF-8; the extra bytes are then added, so a set built on a base
// is a superset of it.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* base = nullptr) {
    EncodeSet s{};
    if (base) s = *base;
    else
        for (int c = 0; c < 256; ++c) s[c] = c < 0x20 || c > 0x7E;
    for (char c : extra) s[static_cast<unsigned char>(c)] = true;
    return s;
}

constexpr EncodeSet c0_control_percent_encode_set = make_set("");
// The chain nests: C0 control, query, path, userinfo, component, form, each holding the one
// before; the fragment set and the special-query set branch off it.
constexpr EncodeSet fragment_percent_encode_set = make_set(" \"<>`", &c0_control_percent_encode_set);
constexpr EncodeSet query_percent_encode_set = make_set(" \"#<>", &c0_control_percent_encode_set);
constexpr EncodeSet special_query_percent_encode_set = make_set("'", &query_percent_encode_set);
constexpr EncodeSet path_percent_encode_set = make_set("?^`{}", &query_percent_encode_set);
constexpr EncodeSet userinfo_percent_encode_set = make_set("/:;=@[\\]^|", &path_percent_encode_set);
// The component and form sets serve serialisers that the shell does not need yet.
[[maybe_unused]] constexpr EncodeSet component_percent_encode_set = make_set("$%&+,", &userinfo_percent_encode_set);
[[maybe_unused]] constexpr EncodeSet form_urlencoded_percent_encode_set =
    make_set("!'()~", &component_percent_encode_set);

// Encoded bytes use uppercase hex: a space becomes "%20", byte 0xE9 becomes "%E9".
constexpr char kHex[] = "0123456789ABCDEF";

// Appends to out without clearing it; callers build a component by appending piece after piece.
inline void percent_encode_byte(unsigned char c, const EncodeSet& set, std::string& out) {
    if (set[c]) {
        char buf[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        out.append(buf, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// The scan stops at the next byte in the set, appends the clean run before it, encodes that one
// byte and goes on after it; "a b" with the query set gives "a%20b".
inline void percent_encode(std::string_view in, const EncodeSet& set, std::string& out) {
    size_t i = 0;
    while (i < in.size()) {
        // Copy runs that need no encoding in one go.
        size_t j = i;
        while (j < in.size() && !set[static_cast<unsigned char>(in[j])]) ++j;
        out.append(in.data() + i, j - i);
        if (j == in.size()) break;
        percent_encode_byte(static_cast<unsigned char>(in[j]), set, out);
        i = j + 1;
    }
}

// ---------------------------------------------------------------------------
// Character classes

constexpr bool is_ascii_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
// These take int so that kEof (-1) fails every class: -1 | 0x20 is still -1, below 'a'.
constexpr bool is_ascii_hex(int c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
// Meaningful only after is_ascii_hex; 'B' folds to 'b' and yields 11.
constexpr int hex_value(int c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// The list is given with an explicit length of 17 because its first byte is NUL, which would
// otherwise end the literal early. Domains also forbid each C0 control, "%" and DEL.
constexpr std::array<bool, 256> make_forbidden(bool domain) {
    std::array<bool, 256> s{};
    for (char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17)) s[static_cast<unsigned char>(c)] = true;
    if (domain) {
        for (int c = 0; c < 0x20; ++c) s[c] = true;
        s['%'] = true;
        s[0x7F] = true;
    }
    return s;
}
constexpr auto forbidden_host_code_point = make_forbidden(false);
constexpr auto forbidden_domain_code_point = make_forbidden(true);

// ASCII-only case folding; bytes outside ASCII must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

// Special schemes and their default ports (-1: none).
int special_scheme_port(std::string_view s) {
    // Non-special schemes yield -2, file yields -1 as a special scheme without default port. The
    // match is case-sensitive, so the scheme has to be lowercase already: "HTTP" is not special
    // here.
    switch (s.size()) {
        case 2: return s == "ws" ? 80 : -2;
        case 3: return s == "ftp" ? 21 : s == "wss" ? 443 : -2;
        case 4: return s == "http" ? 80 : s == "file" ? -1 : -2;
        case 5: return s == "https" ? 443 : -2;
        default: return -2;
    }
}
bool special(std::string_view s) { return special_scheme_port(s) != -2; }
int default_port_of(std::string_view s) {
    int p = special_scheme_port(s);
    return p < 0 ? -1 : p;
}

// Both "c:" and "c|" qualify; only the colon form counts as normalised.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// True for "c:", "c:/x" or "C|?q", false for "c:x" or "cd:/".
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Percent-encoded dots count in either case: "%2E" is a single dot, and ".%2e" or "%2E%2e" a
// double dot.
bool is_single_dot(std::string_view s) {
    if (s.size() == 1) return s[0] == '.';
    return s.size() == 3 && iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    switch (s.size()) {
        case 2: return s == "..";
        case 4: return iequals(s, ".%2e") || iequals(s, "%2e.");
        case 6: return iequals(s, "%2e%2e");
        default: return false;
    }
}

// Decodes "%" followed by two hex digits and copies any other byte unchanged, including a
// malformed "%zz" or a trailing "%4"; "a%41%" becomes "aA%". The result is not checked as UTF-8.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() + 0 && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Hosts

constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kInvalidPort = "invalid port number";

// Returns false on failure; `value` saturates above 2^32.
bool ipv4_number_parser(std::string_view input, uint64_t& value) {
    // An empty part fails. A "0x" or "0X" prefix selects hex and a lone leading "0" octal, so
    // "0x1F" is 31, "017" is 15 and "08" fails; "0x" alone leaves nothing to read and yields 0.
    if (input.empty()) return false;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    value = 0;
    for (char c : input) {
        int d;
        if (radix == 16) {
            if (!is_ascii_hex(c)) return false;
            d = hex_value(c);
        } else {
            if (!is_ascii_digit(c) || c - '0' >= radix) return false;
            d = c - '0';
        }
        // Once value reaches 2^40 it stops growing, which keeps the multiplication inside 64 bits
        // while leaving it above every limit ipv4_parser accepts.
        if (value < (1ull << 40)) value = value * radix + d;
    }
    return true;
}

bool ends_in_a_number(std::string_view input) {
    if (input.empty()) return false;
    if (input.back() == '.') {
        input.remove_suffix(1);
        if (input.find('.') == std::string_view::npos && input.empty()) return false;
    }
    size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) return true;
    uint64_t v;
    return ipv4_number_parser(last, v);
}

const char* ipv4_parser(std::string_view input, uint32_t& out) {
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    // One trailing dot is allowed, so "1.2.3.4." parses; with two, the empty last part fails the
    // number parser.
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);  // a trailing empty part
    if (input.empty()) return kInvalidIpv4;
    size_t start = 0;
    while (true) {
        size_t dot = input.find('.', start);
        std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Checked before reading a part, so a fifth part fails while four parse.
        if (count == 4) return kInvalidIpv4;
        if (!ipv4_number_parser(part, numbers[count])) return kInvalidIpv4;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return kInvalidIpv4;
    // The last part may span 5 - count bytes: with count 3 it must be below 2^16, with count 1
    // below 2^32.
    if (numbers[count - 1] >= (1ull << (8 * (5 - count)))) return kInvalidIpv4;
    uint64_t ipv4 = numbers[count - 1];
    // Each earlier part is shifted into its byte from the top: for "1.2.3", 1 << 24 plus 2 << 16
    // plus 3.
    for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    out = static_cast<uint32_t>(ipv4);
    return nullptr;
}

void ipv4_serialize(uint32_t address, std::string& out) {
    char buf[16];
    int n = 0;
    for (int i = 3; i >= 0; --i) {
        unsigned v = (address >> (8 * i)) & 255;
        if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
        buf[n++] = static_cast<char>('0' + v % 10);
        if (i) buf[n++] = '.';
    }
    out.append(buf, n);
}

// Fills eight 16-bit pieces from the text between the brackets and returns an error text or
// nullptr. compress holds the piece index where the pieces after a "::" start; a "::" advances
// piece_index by one, so it stands for at least one zero piece.
const char* ipv6_parser(std::string_view input, std::array<uint16_t, 8>& address) {
    address.fill(0);
    int piece_index = 0;
    int compress = -1;
    size_t p = 0;
    const size_t n = input.size();
    auto c_at = [&](size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    // A leading ":" must be a "::"; ":1" fails.
    if (c_at(p) == ':') {
        if (c_at(p + 1) != ':') return kInvalidIpv6;
        p += 2;
        compress = ++piece_index;
    }
    while (c_at(p) != -1) {
        if (piece_index == 8) return kInvalidIpv6;
        if (c_at(p) == ':') {
            if (compress != -1) return kInvalidIpv6;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits are read; a fifth is left over and then fails the tests below as
        // an unexpected byte.
        while (length < 4 && is_ascii_hex(c_at(p))) {
            value = value * 16 + hex_value(c_at(p));
            ++p;
            ++length;
        }
        // Hex digits followed by "." begin a dotted IPv4 tail: the digits are re-read as decimal,
        // and at most six pieces may precede it because it fills two.
        if (c_at(p) == '.') {
            if (length == 0) return kInvalidIpv6;
            p -= length;
            if (piece_index > 6) return kInvalidIpv6;
            int numbers_seen = 0;
            while (c_at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (c_at(p) == '.' && numbers_seen < 4) ++p;
                    else return kInvalidIpv6;
                }
                if (!is_ascii_digit(c_at(p))) return kInvalidIpv6;
                // A decimal part that starts with 0 may not continue, so "01" fails while "0"
                // passes; a value above 255 fails at once.
                while (is_ascii_digit(c_at(p))) {
                    int number = c_at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return kInvalidIpv6;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return kInvalidIpv6;
                    ++p;
                }
                address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return kInvalidIpv6;
            break;
        } else if (c_at(p) == ':') {
            ++p;
            // A ":" has to be followed by another piece or ":", so a trailing single ":" fails.
            if (c_at(p) == -1) return kInvalidIpv6;
        } else if (c_at(p) != -1) {
            return kInvalidIpv6;
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    // The pieces written after the gap move to the end. For "1::2", 1 lands in piece 0 and 2 in
    // piece 2 with compress 2 and piece_index 3; one swap moves 2 into piece 7, giving
    // 1:0:0:0:0:0:0:2. Without "::" exactly eight pieces are required.
    if (compress != -1) {
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return kInvalidIpv6;
    }
    return nullptr;
}

void ipv6_serialize(const std::array<uint16_t, 8>& address, std::string& out) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Strict ">" keeps the first of equal runs, and best starting at 1 leaves single zeros
        // alone: for 1:0:0:2:0:0:0:3 the run at 4 wins and the text is "[1:0:0:2::3]".
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    out.push_back('[');
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        // The compressed run writes "::" at the start and a single ":" elsewhere, since the piece
        // before it already ended with ":"; the run's zeros are then skipped.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[4];
        int k = 0;
        unsigned v = address[i];
        bool started = false;
        // Lowercase hex without leading zeros; the s == 0 case keeps one "0" for a zero piece.
        for (int s = 12; s >= 0; s -= 4) {
            unsigned d = (v >> s) & 15;
            if (d || started || s == 0) {
                buf[k++] = "0123456789abcdef"[d];
                started = true;
            }
        }
        out.append(buf, k);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// Refuses bytes forbidden in any host, then C0-encodes the rest; "%" and other printable bytes
// pass, so "a%20b" stays as written.
const char* opaque_host_parser(std::string_view input, std::string& out) {
    for (char c : input)
        if (forbidden_host_code_point[static_cast<unsigned char>(c)]) return kInvalidDomainChar;
    percent_encode(input, c0_control_percent_encode_set, out);
    return nullptr;
}

// The two handles are opened on first use and kept for the process; either may be null if opening
// failed, which the caller turns into an invalid-name error.
UIDNA* uts46(bool be_strict) {
    // The URL Standard's flags: CheckHyphens=false (hyphen errors are ignored
    // below), CheckBidi, CheckJoiners, nontransitional processing;
    // UseSTD3ASCIIRules and VerifyDnsLength only when strict.
    auto open = [](bool strict) {
        UErrorCode status = U_ZERO_ERROR;
        uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                           UIDNA_NONTRANSITIONAL_TO_UNICODE;
        if (strict) options |= UIDNA_USE_STD3_RULES;
        UIDNA* idna = uidna_openUTS46(options, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    };
    // ICU's UIDNA objects are immutable after opening and safe to share.
    static UIDNA* const lax = open(false);
    static UIDNA* const strict = open(true);
    return be_strict ? strict : lax;
}

// Appends the ASCII form of domain to out and returns an error text or nullptr. In lax mode a
// pure-ASCII domain is lowercased and checked against the forbidden domain bytes without calling
// ICU, so "EXAMPLE.com" becomes "example.com"; strict mode and any byte of 0x80 or above go
// through UTS #46.
const char* domain_to_ascii_impl(std::string_view domain, bool be_strict, std::string& out) {
    // An ASCII domain is only lowercased: its "xn--" labels are taken as they
    // stand, without decoding and validating the Punycode.
    size_t start = out.size();
    if (!be_strict) {
        // Lowercase and check in one pass; leave for UTS #46 at the first byte outside ASCII.
        out.resize(start + domain.size());
        char* o = out.data() + start;
        bool forbidden = false, ascii = true;
        for (char c : domain) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u >= 0x80) {
                ascii = false;
                break;
            }
            forbidden |= forbidden_domain_code_point[u];
            *o++ = to_lower(c);
        }
        if (ascii) {
            // An empty domain also arrives here, since the loop does not run and ascii stays true.
            if (domain.empty()) return kEmptyHost;
            return forbidden ? kInvalidDomainChar : nullptr;
        }
        // The partial lowercase copy is dropped so the UTS #46 output starts at start.
        out.resize(start);
    }
    {
        if (!is_valid_utf8(domain)) return kInvalidIdn;  // U+FFFD would be refused anyway
        UIDNA* idna = uts46(be_strict);
        if (!idna) return kInvalidIdn;
        char buf[256];
        std::string big;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        // The first attempt uses a 256-byte stack buffer; on overflow len holds the needed size
        // and the call is repeated into a heap string with a fresh info and status.
        int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf,
                                             sizeof buf, &info, &status);
        const char* result = buf;
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            big.resize(len);
            status = U_ZERO_ERROR;
            info = UIDNA_INFO_INITIALIZER;
            len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), big.data(), len,
                                         &info, &status);
            result = big.data();
        }
        if (U_FAILURE(status)) return kInvalidIdn;
        uint32_t errors = info.errors;
        // Hyphen errors are ignored in both modes; lax mode also ignores empty labels and the
        // label and name length limits.
        errors &= ~(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4);
        if (!be_strict)
            errors &= ~(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
        if (errors) return kInvalidIdn;
        out.append(result, len);
    }
    // The UTS #46 output is checked again: an empty result is an empty host, and a forbidden byte
    // in it fails.
    if (out.size() == start) return kEmptyHost;
    for (size_t i = start; i < out.size(); ++i)
        if (forbidden_domain_code_point[static_cast<unsigned char>(out[i])]) return kInvalidDomainChar;
    return nullptr;
}

// The host parser. Appends the serialised host to `out`.
const char* host_parser(std::string_view input, bool is_opaque, std::string& out, HostKind& kind) {
    if (!input.empty() && input[0] == '[') {
        if (input.back() != ']' || input.size() < 2) return kInvalidIpv6;
        std::array<uint16_t, 8> address;
        if (const char* e = ipv6_parser(input.substr(1, input.size() - 2), address)) return e;
        ipv6_serialize(address, out);
        kind = HostKind::IPv6;
        return nullptr;
    }
    if (is_opaque) {
        kind = HostKind::Opaque;
        return opaque_host_parser(input, out);
    }
    // Percent-decoding is rare in hosts; skip the copy when there is nothing to decode.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        domain = decoded;
    }
    size_t start = out.size();
    if (const char* e = domain_to_ascii_impl(domain, false, out)) return e;
    std::string_view ascii(out.data() + start, out.size() - start);
    if (ends_in_a_number(ascii)) {
        uint32_t address;
        if (const char* e = ipv4_parser(ascii, address)) return e;
        // The lowercased text written by the domain step is dropped before the dotted address
        // replaces it.
        out.resize(start);
        ipv4_serialize(address, out);
        kind = HostKind::IPv4;
        return nullptr;
    }
    kind = HostKind::Domain;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The URL record while it is being parsed

struct UrlRecord {
    std::string scheme;
    std::string username, password;
    bool host_null = true;
    HostKind host_kind = HostKind::Empty;
    std::string host;
    int port = -1;  // -1: null
    // True when the path is plain text rather than a segment list, as after "mailto:".
    bool opaque = false;
    // A list path is kept serialised: each segment preceded by "/".
    std::string path;
    // The null flags separate a missing part from an empty one, so "x:?" keeps its "?" while "x:"
    // has none.
    bool query_null = true;
    std::string query;
    bool fragment_null = true;
    std::string fragment;

    // Puts each field back to its default while keeping string capacity; Url::parse calls it on
    // the thread's record before each parse.
    void reset() {
        scheme.clear();
        username.clear();
        password.clear();
        host_null = true;
        host_kind = HostKind::Empty;
        host.clear();
        port = -1;
        opaque = false;
        path.clear();
        query_null = true;
        query.clear();
        fragment_null = true;
        fragment.clear();
    }
    // An empty username with a password still counts, so ":p@h" keeps its "@" when written.
    bool includes_credentials() const { return !username.empty() || !password.empty(); }
    bool is_special() const { return special(scheme); }
    void set_empty_host() {
        host_null = false;
        host_kind = HostKind::Empty;
        host.clear();
    }
    // For a list path this is the segment count: "/a/b" has 2, "/" has 1 (an empty segment), ""
    // has 0.
    size_t path_size() const { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }
    // "/c:/x" gives "c:"; an empty path gives an empty view.
    std::string_view first_segment() const {
        if (path.empty()) return {};
        size_t e = path.find('/', 1);
        return std::string_view(path).substr(1, e == std::string::npos ? std::string::npos : e - 1);
    }
    void append_segment(std::string_view s) {
        path.push_back('/');
        path.append(s);
    }
    // Drops the last segment: "/a/b" becomes "/a" and "/a" becomes "". A file path whose sole
    // segment is a normalised drive letter, such as "/c:", is kept so ".." cannot climb above the
    // drive.
    void shorten_path() {
        if (scheme == "file" && path_size() == 1 && is_normalized_windows_drive_letter(first_segment())) return;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) path.resize(slash);
    }
    // Takes the authority from the parsed base's accessors; a base without port gives -1.
    void copy_authority_from(const Url& base) {
        username.assign(base.username());
        password.assign(base.password());
        host_null = !base.has_host();
        host_kind = base.host_kind().value_or(HostKind::Empty);
        host.assign(base.host());
        port = base.port() ? *base.port() : -1;
    }
};

// write fills Url's href_ and offset fields from a finished record; Url::parse calls it once per
// successful parse.
struct RecordAccess {
    static void write(const UrlRecord& r, Url& u);
};

namespace {

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The value read at or past the end; it is below every byte value, so the character tests reject
// it.
constexpr int kEof = -1;

// The basic URL parser. Returns an error text or nullptr. `url` is filled in
// place; with a state override it is modified as the standard's setters do.
const char* basic_url_parser(std::string_view input, const Url* base, UrlRecord& url,
                             std::optional<State> state_override = {}) {
    // Each pass reads the byte at pointer, or kEof at the end, and lets the current state act on
    // it; a state that decrements pointer makes the next state see the same byte, because the loop
    // advances pointer after the switch.
    State state = state_override.value_or(State::SchemeStart);
    // Cleared at the start of each call, so nothing carries over, while its capacity is kept per
    // thread.
    thread_local std::string buffer;
    buffer.clear();
    // at_sign_seen and password_token_seen follow the byte-at-a-time userinfo route;
    // inside_brackets keeps an IPv6 literal's colons from ending the host.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(input.size());
    std::ptrdiff_t pointer = 0;
    auto remaining_starts_with = [&](char ch) { return pointer + 1 < n && input[pointer + 1] == ch; };
    auto rest = [&]() { return input.substr(static_cast<size_t>(pointer)); };
    bool sp = special(url.scheme);  // whether url's scheme is special, kept in step with it

    for (;;) {
        const int c = pointer < n ? static_cast<unsigned char>(input[pointer]) : kEof;
        switch (state) {
            // scheme start state
            case State::SchemeStart:
                // The first letter starts the buffer lowercased; without a state override any
                // other byte, such as the "/" of "/path", is read again in NoScheme.
                if (is_ascii_alpha(c)) {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else if (!state_override) {
                    state = State::NoScheme;
                    --pointer;
                } else {
                    return "invalid scheme";
                }
                break;

            // scheme state
            case State::Scheme:
                // The whole run of scheme bytes is copied and lowercased at once; pointer is set
                // to the last of them so the loop's increment lands on the byte after, such as the
                // ":" of "HTTPS:".
                if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
                    std::ptrdiff_t j = pointer;
                    while (j < n) {
                        char d = input[j];
                        if (!is_ascii_alnum(static_cast<unsigned char>(d)) && d != '+' && d != '-' && d != '.') break;
                        ++j;
                    }
                    size_t at = buffer.size();
                    buffer.append(input.data() + pointer, j - pointer);
                    for (size_t k = at; k < buffer.size(); ++k) buffer[k] = to_lower(buffer[k]);
                    pointer = j - 1;
                } else if (c == ':') {
                    // A setter that would switch between special and non-special, give file a
                    // userinfo or port, or leave file with an empty host is dropped: nullptr is
                    // returned with url unchanged.
                    if (state_override) {
                        if (sp != special(buffer)) return nullptr;
                        if ((url.includes_credentials() || url.port != -1) && buffer == "file") return nullptr;
                        if (url.scheme == "file" && url.host_kind == HostKind::Empty && !url.host_null) return nullptr;
                    }
                    url.scheme = buffer;
                    sp = special(url.scheme);
                    if (state_override) {
                        if (url.port == default_port_of(url.scheme)) url.port = -1;
                        return nullptr;
                    }
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (sp && base && base->scheme() == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (sp) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++pointer;
                    } else {
                        url.opaque = true;
                        url.path.clear();
                        state = State::OpaquePath;
                    }
                } else if (!state_override) {
                    buffer.clear();
                    state = State::NoScheme;
                    // Not a scheme after all, as in "a b"; the loop's increment makes pointer 0,
                    // so the input is read again from its first byte in NoScheme.
                    pointer = -1;  // start over from the first code point
                } else {
                    return "invalid scheme";
                }
                break;

            // no scheme state
            case State::NoScheme:
                // A relative input needs a base; with an opaque-path base only a fragment such as
                // "#x" can resolve, keeping the base's path and query.
                if (!base) return "relative URL without a base";
                if (base->has_opaque_path() && c != '#') return "relative URL with a cannot-be-a-base base";
                if (base->has_opaque_path() && c == '#') {
                    url.scheme.assign(base->scheme());
                sp = special(url.scheme);
                    sp = special(url.scheme);
                    url.opaque = true;
                    url.path.assign(base->pathname());
                    url.query_null = !base->query();
                    url.query.assign(base->query().value_or(""));
                    url.fragment_null = false;
                    url.fragment.clear();
                    state = State::Fragment;
                } else if (base->scheme() != "file") {
                    state = State::Relative;
                    --pointer;
                } else {
                    state = State::File;
                    --pointer;
                }
                break;

            // special relative or authority state
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;

            // path or authority state
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            // relative state
            case State::Relative:
                url.scheme.assign(base->scheme());
                sp = special(url.scheme);
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (sp && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    url.copy_authority_from(*base);
                    url.path.assign(base->pathname());
                    url.query_null = !base->query();
                    url.query.assign(base->query().value_or(""));
                    if (c == '?') {
                        url.query_null = false;
                        url.query.clear();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_null = false;
                        url.fragment.clear();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query_null = true;
                        url.query.clear();
                        url.shorten_path();
                        state = State::Path;
                        --pointer;
                    }
                }
                break;

            // relative slash state
            case State::RelativeSlash:
                // "//h" (or "\\h" for special schemes) starts a new authority; a single "/" keeps
                // the base's authority and parses a new path from the root.
                if (sp && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.copy_authority_from(*base);
                    state = State::Path;
                    --pointer;
                }
                break;

            // special authority slashes state
            case State::SpecialAuthoritySlashes:
                // Expects "//"; without it the byte is reprocessed, so "http:h" still reaches an
                // authority with host "h".
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with('/')) ++pointer;
                else --pointer;
                break;

            // special authority ignore slashes state
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            // authority state
            case State::Authority:
                if (!at_sign_seen && buffer.empty() && c != kEof) {
                    // The whole authority at once: the text before its last "@"
                    // is the userinfo, split at its first ":".
                    std::ptrdiff_t j = pointer, last_at = -1;
                    for (; j < n; ++j) {
                        char d = input[j];
                        if (d == '/' || d == '?' || d == '#' || (sp && d == '\\')) break;
                        if (d == '@') last_at = j;
                    }
                    if (last_at >= 0) {
                        std::string_view userinfo = input.substr(pointer, last_at - pointer);
                        size_t colon = userinfo.find(':');
                        percent_encode(userinfo.substr(0, colon), userinfo_percent_encode_set, url.username);
                        if (colon != std::string_view::npos)
                            percent_encode(userinfo.substr(colon + 1), userinfo_percent_encode_set, url.password);
                        // An "@" followed directly by a delimiter or the end leaves no host, which
                        // fails.
                        if (last_at + 1 == j) return kEmptyHost;
                        pointer = last_at;
                    } else {
                        pointer -= 1;
                    }
                    state = State::Host;
                    break;
                }
                // The byte-at-a-time route: userinfo bytes are buffered up to "@", then split at
                // the first ":" and encoded; a repeated "@" is kept as "%40" at the front of the
                // buffer.
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char cp : buffer) {
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(static_cast<unsigned char>(cp), userinfo_percent_encode_set,
                                            password_token_seen ? url.password : url.username);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (sp && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return kEmptyHost;
                    // Rewinds over the buffered text and the current byte, so Host reads the host
                    // from its start.
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            // host state, hostname state
            case State::Host:
            case State::Hostname:
                // A file URL's host setter is handled by FileHost, which knows drive letters and
                // "localhost".
                if (state_override && url.scheme == "file") {
                    --pointer;
                    state = State::FileHost;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return kEmptyHost;
                    if (state_override == State::Hostname) return "invalid host";
                    url.host.clear();
                    // Non-special schemes get an opaque host, special ones a domain or IP address.
                    if (const char* e = host_parser(buffer, !sp, url.host, url.host_kind)) return e;
                    url.host_null = false;
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (sp && c == '\\')) {
                    --pointer;
                    if (sp && buffer.empty()) return kEmptyHost;
                    if (state_override && buffer.empty() && (url.includes_credentials() || url.port != -1))
                        return nullptr;
                    url.host.clear();
                    if (buffer.empty()) {
                        // A non-special URL may have an empty host ("foo://").
                        url.set_empty_host();
                    } else {
                        if (const char* e = host_parser(buffer, !sp, url.host, url.host_kind))
                            return e;
                        url.host_null = false;
                    }
                    buffer.clear();
                    state = State::PathStart;
                    if (state_override) return nullptr;
                } else if (buffer.empty()) {
                    std::ptrdiff_t j = pointer;
                    for (; j < n; ++j) {
                        char d = input[j];
                        if (d == '/' || d == '?' || d == '#' || (sp && d == '\\')) break;
                        if (d == ':' && !inside_brackets) break;
                        if (d == '[') inside_brackets = true;
                        if (d == ']') inside_brackets = false;
                    }
                    buffer.assign(input.substr(pointer, j - pointer));
                    pointer = j - 1;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            // port state
            case State::Port:
                // Digits are collected; a delimiter, or with a setter any other byte, ends the
                // port. Each digit is checked against 65535, so "65536" fails while "00080" is 80,
                // and a port equal to the scheme's default is stored as null.
                if (is_ascii_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (sp && c == '\\') ||
                           state_override) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<uint32_t>(d - '0');
                            if (port > 65535) return kInvalidPort;
                        }
                        url.port = static_cast<int>(port) == default_port_of(url.scheme) ? -1 : static_cast<int>(port);
                        buffer.clear();
                        // A setter keeps the digits that lead the value, so "8080abc" sets 8080; a
                        // value without a leading digit fails.
                        if (state_override) return nullptr;
                    }
                    if (state_override) return kInvalidPort;
                    state = State::PathStart;
                    --pointer;
                } else {
                    // A byte such as the "a" in "h:8a" makes the port invalid.
                    return kInvalidPort;
                }
                break;

            // file state
            case State::File:
                // file is special with an empty host by default. Without a slash, a file base
                // lends its host, path and query; input starting with a drive letter, as "c:/x",
                // replaces the base path instead of shortening it.
                url.scheme = "file";
                sp = true;
                url.set_empty_host();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme() == "file") {
                    url.host_null = !base->has_host();
                    url.host_kind = base->host_kind().value_or(HostKind::Empty);
                    url.host.assign(base->host());
                    url.path.assign(base->pathname());
                    url.query_null = !base->query();
                    url.query.assign(base->query().value_or(""));
                    if (c == '?') {
                        url.query_null = false;
                        url.query.clear();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_null = false;
                        url.fragment.clear();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query_null = true;
                        url.query.clear();
                        if (!starts_with_windows_drive_letter(rest())) url.shorten_path();
                        else url.path.clear();
                        state = State::Path;
                        --pointer;
                    }
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            // file slash state
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme() == "file") {
                        url.host_null = !base->has_host();
                        url.host_kind = base->host_kind().value_or(HostKind::Empty);
                        url.host.assign(base->host());
                        if (!starts_with_windows_drive_letter(rest())) {
                            std::string_view bp = base->pathname();
                            if (bp.size() >= 3 && is_normalized_windows_drive_letter(bp.substr(1, 2)) &&
                                (bp.size() == 3 || bp[3] == '/'))
                                url.append_segment(bp.substr(1, 2));
                        }
                    }
                    state = State::Path;
                    --pointer;
                }
                break;

            // file host state
            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (!state_override && is_windows_drive_letter(buffer)) {
                        // The buffer is kept and becomes the first path segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.set_empty_host();
                        if (state_override) return nullptr;
                        state = State::PathStart;
                    } else {
                        url.host.clear();
                        if (const char* e = host_parser(buffer, !sp, url.host, url.host_kind)) return e;
                        url.host_null = false;
                        if (url.host == "localhost") url.set_empty_host();
                        if (state_override) return nullptr;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            // path start state
            case State::PathStart:
                // Special paths skip one leading "/" or "\" since list segments are written with
                // their own "/"; non-special URLs take "?" and "#" here when no setter runs.
                if (sp) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (!state_override && c == '?') {
                    url.query_null = false;
                    url.query.clear();
                    state = State::Query;
                } else if (!state_override && c == '#') {
                    url.fragment_null = false;
                    url.fragment.clear();
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --pointer;
                } else if (state_override && url.host_null) {
                    url.append_segment("");
                }
                break;

            // path state
            case State::Path: {
                // A segment ends at "/", at "\" for special schemes, at the end, or at "?" and "#"
                // unless a setter runs. ".." drops the last segment and, at the end, leaves an
                // empty one, so "/a/b/.." becomes "/a/"; "." is dropped before a slash and becomes
                // an empty segment at the end. A file URL's first segment "c|" is written as "c:".
                const bool slash = c == '/' || (sp && c == '\\');
                if (c == kEof || slash || (!state_override && (c == '?' || c == '#'))) {
                    if (is_double_dot(buffer)) {
                        url.shorten_path();
                        if (!slash) url.append_segment("");
                    } else if (is_single_dot(buffer) && !slash) {
                        url.append_segment("");
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        url.append_segment(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query_null = false;
                        url.query.clear();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_null = false;
                        url.fragment.clear();
                        state = State::Fragment;
                    }
                } else {
                    // Encode the run up to the next delimiter at once.
                    std::ptrdiff_t j = pointer + 1;
                    while (j < n) {
                        char d = input[j];
                        if (d == '/' || (!state_override && (d == '?' || d == '#')) || (d == '\\' && sp))
                            break;
                        ++j;
                    }
                    // The run is encoded before the dot tests see it, which is why they also
                    // accept "%2e". With a setter "?" and "#" stay in the path and are encoded,
                    // the path set holding both.
                    percent_encode(input.substr(pointer, j - pointer), path_percent_encode_set, buffer);
                    pointer = j - 1;
                }
                break;
            }

            // opaque path state
            case State::OpaquePath:
                // Opaque paths are C0-encoded byte by byte; a space directly before "?" or "#"
                // becomes "%20" and other spaces stay.
                if (c == '?') {
                    url.query_null = false;
                    url.query.clear();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_null = false;
                    url.fragment.clear();
                    state = State::Fragment;
                } else if (c == ' ') {
                    if (remaining_starts_with('?') || remaining_starts_with('#')) url.path += "%20";
                    else url.path.push_back(' ');
                } else if (c != kEof) {
                    percent_encode_byte(static_cast<unsigned char>(c), c0_control_percent_encode_set, url.path);
                }
                break;

            // query state
            case State::Query: {
                // The whole query up to "#" or the end is one buffer.
                size_t end = input.find('#', static_cast<size_t>(pointer));
                // The query is encoded in one call up to "#" (the whole rest with a setter),
                // special schemes also encoding "'". pointer is left on the "#", so the loop's
                // increment moves past it before the fragment is read.
                if (state_override || end == std::string_view::npos) end = input.size();
                percent_encode(input.substr(pointer, end - pointer),
                               sp ? special_query_percent_encode_set : query_percent_encode_set,
                               url.query);
                pointer = static_cast<std::ptrdiff_t>(end);
                if (pointer < n) {
                    url.fragment_null = false;
                    url.fragment.clear();
                    state = State::Fragment;
                }
                break;
            }

            // fragment state
            case State::Fragment:
                if (c != kEof) {
                    // The rest of the input is the fragment; setting pointer to n ends the loop
                    // after this pass.
                    percent_encode(input.substr(pointer), fragment_percent_encode_set, url.fragment);
                    pointer = n;
                }
                break;
        }
        // Stops after the kEof pass; a state that rewound at the end gets one more pass with kEof.
        if (pointer >= n) break;
        ++pointer;
    }
    return nullptr;
}

// Leading and trailing C0 controls and spaces are stripped, tabs and newlines
// removed, and ill-formed UTF-8 replaced; the copy is made only when needed.
std::string_view preprocess(std::string_view input, std::string& scratch) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // One table load per byte: 1 for a tab or newline, 2 for a byte outside ASCII.
    static constexpr auto kClass = [] {
        std::array<unsigned char, 256> t{};
        t['\t'] = t['\n'] = t['\r'] = 1;
        for (int c = 0x80; c < 256; ++c) t[c] = 2;
        return t;
    }();
    // Bytes up to 0x20, C0 controls and space, are already trimmed from both ends; the flags
    // record whether anything inside still needs a copy. With neither flag the input view is
    // returned as is, otherwise the result lives in scratch and stays valid until scratch is next
    // reused.
    unsigned flags = 0;
    for (char ch : input) flags |= kClass[static_cast<unsigned char>(ch)];
    const bool has_tab_or_newline = flags & 1, has_non_ascii = flags & 2;
    if (!has_tab_or_newline && !has_non_ascii) return input;
    // Ill-formed UTF-8 is replaced by utf8_lossy before tabs and newlines are removed.
    if (has_non_ascii && !is_valid_utf8(input)) {
        scratch = utf8_lossy(input);
    } else {
        scratch.assign(input);
    }
    if (has_tab_or_newline)
        scratch.erase(std::remove_if(scratch.begin(), scratch.end(),
                                     [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }),
                      scratch.end());
    return scratch;
}

}  // namespace

// Writes the record out as href with offsets.
void RecordAccess::write(const UrlRecord& r, Url& u) {
    std::string& h = u.href_;
    h.clear();
    // The reserve covers each part plus its separator and, with a host, "//", ":", "@" and up to
    // six bytes of port.
    size_t size = r.scheme.size() + 1 + r.path.size() + 2 + r.query.size() + 1 + r.fragment.size() + 1;
    if (!r.host_null) size += 2 + r.username.size() + r.password.size() + 2 + r.host.size() + 6;
    h.reserve(size);
    h.append(r.scheme);
    u.scheme_end_ = static_cast<uint32_t>(h.size());
    h.push_back(':');
    u.has_host_ = !r.host_null;
    if (!r.host_null) {
        h.append("//");
        u.user_start_ = static_cast<uint32_t>(h.size());
        h.append(r.username);
        u.user_end_ = static_cast<uint32_t>(h.size());
        // ":" is written just for a non-empty password; otherwise pass_start_ equals pass_end_ and
        // password() is empty.
        if (!r.password.empty()) {
            h.push_back(':');
            u.pass_start_ = static_cast<uint32_t>(h.size());
            h.append(r.password);
        } else {
            u.pass_start_ = static_cast<uint32_t>(h.size());
        }
        u.pass_end_ = static_cast<uint32_t>(h.size());
        if (r.includes_credentials()) h.push_back('@');
        u.host_start_ = static_cast<uint32_t>(h.size());
        h.append(r.host);
        u.host_end_ = static_cast<uint32_t>(h.size());
        if (r.port != -1) {
            h.push_back(':');
            char buf[6];
            int k = 0, p = r.port;
            // Digits come out lowest first and are pushed back in reverse: port 8080 gives "8080".
            do {
                buf[k++] = static_cast<char>('0' + p % 10);
                p /= 10;
            } while (p);
            while (k) h.push_back(buf[--k]);
        }
    } else {
        // Without host every authority offset sits right after ":", so username, password and host
        // read empty.
        u.user_start_ = u.user_end_ = u.pass_start_ = u.pass_end_ = u.host_start_ = u.host_end_ =
            static_cast<uint32_t>(h.size());
    }
    // With no host and a list path starting with "//", "/." is inserted so that re-reading the
    // href cannot take the path's start for an authority: path "//x" in scheme "web" gives
    // "web:/.//x". path_start_ follows it, so pathname() stays "//x".
    if (r.host_null && !r.opaque && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') h.append("/.");
    u.path_start_ = static_cast<uint32_t>(h.size());
    h.append(r.path);
    u.path_end_ = static_cast<uint32_t>(h.size());
    // path_end_ lands on the "?" when there is a query, and query_end_ on the "#" or the end;
    // query() and fragment() read just after them.
    u.has_query_ = !r.query_null;
    if (!r.query_null) {
        h.push_back('?');
        h.append(r.query);
    }
    u.query_end_ = static_cast<uint32_t>(h.size());
    u.has_fragment_ = !r.fragment_null;
    if (!r.fragment_null) {
        h.push_back('#');
        h.append(r.fragment);
    }
    u.opaque_path_ = r.opaque;
    u.special_ = r.is_special();
    // The record's -1 becomes an empty optional; ports set by the port state are at most 65535 and
    // fit 16 bits.
    u.port_ = r.port == -1 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(r.port));
    u.host_kind_ = r.host_null ? std::nullopt : std::optional<HostKind>(r.host_kind);
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
    if (input.size() > 0x7FFFFFFF) return err("URLs more than 4 GB are not supported");
    // Record and scratch are per thread so their buffers keep capacity; the record is reset first,
    // and the view from preprocess may point into scratch, which stays untouched until this parse
    // is written out.
    thread_local UrlRecord record;
    thread_local std::string scratch;
    record.reset();
    std::string_view in = preprocess(input, scratch);
    if (const char* e = basic_url_parser(in, base, record)) return err(e);
    Url u;
    RecordAccess::write(record, u);
    // Offsets are 32-bit, so the finished href must fit them.
    if (u.href_.size() > 0xFFFFFFF0u) return err("URLs more than 4 GB are not supported");
    return u;
}

const std::string& Url::href() const { return href_; }
// Each accessor slices href_ with the offsets write stored, returning a view without allocating.
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const { return std::string_view(href_).substr(user_start_, user_end_ - user_start_); }
std::string_view Url::password() const { return std::string_view(href_).substr(pass_start_, pass_end_ - pass_start_); }
bool Url::has_host() const { return has_host_; }
std::optional<HostKind> Url::host_kind() const { return host_kind_; }
std::string_view Url::host() const { return std::string_view(href_).substr(host_start_, host_end_ - host_start_); }
std::optional<uint16_t> Url::port() const { return port_; }
std::string_view Url::pathname() const { return std::string_view(href_).substr(path_start_, path_end_ - path_start_); }
bool Url::has_opaque_path() const { return opaque_path_; }
// path_end_ is the position of the "?", hence the + 1.
std::optional<std::string_view> Url::query() const {
    if (!has_query_) return std::nullopt;
    return std::string_view(href_).substr(path_end_ + 1, query_end_ - path_end_ - 1);
}
std::optional<std::string_view> Url::fragment() const {
    if (!has_fragment_) return std::nullopt;
    return std::string_view(href_).substr(query_end_ + 1);
}
bool Url::is_special() const { return special_; }

std::string Url::origin() const {
    std::string_view s = scheme();
    if (s == "blob") {
        auto inner = Url::parse(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    if (s == "file" || !special_) return "null";
    std::string o;
    o.append(s);
    o.append("://");
    o.append(host());
    if (port_) {
        o.push_back(':');
        o.append(std::to_string(*port_));
    }
    return o;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    auto q = query();
    if (!q) return {};
    return parse_form_urlencoded(*q);
}

// Cutting href_ at path_end_ removes "?" and "#" with what follows; the earlier offsets lie before
// the cut and stay valid.
Url Url::without_query_and_fragment() const {
    Url u = *this;
    u.href_.resize(path_end_);
    u.query_end_ = path_end_;
    u.has_query_ = u.has_fragment_ = false;
    return u;
}

// Splits at "&", skipping empty pieces as in "a&&b", and splits each at its first "="; a piece
// without "=" gets an empty value. "+" turns into a space before percent-decoding, so "a=1+2%2B"
// gives ("a", "1 2+"), and ill-formed UTF-8 after decoding is replaced.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string t(s);
        std::replace(t.begin(), t.end(), '+', ' ');
        std::string d = percent_decode(t);
        return is_valid_utf8(d) ? d : utf8_lossy(d);
    };
    size_t start = 0;
    while (start <= input.size()) {
        size_t amp = input.find('&', start);
        std::string_view seq = input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!seq.empty()) {
            size_t eq = seq.find('=');
            std::string_view name = seq.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
            out.emplace_back(decode(name), decode(value));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// Starts from an empty string, so the result holds just the ASCII domain.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    std::string out;
    if (const char* e = domain_to_ascii_impl(domain, be_strict, out)) return err(e);
    return out;
}

// ---------------------------------------------------------------------------
// Canonicalisation of single components, for URL patterns

namespace canon {

namespace {
// The basic URL parser drops every tab and newline of its input, component
// setters included.
std::string without_tabs(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}
}  // namespace

bool is_special_scheme(std::string_view scheme) { return special(scheme); }

// file and any non-special scheme yield no default port.
std::optional<uint16_t> default_port(std::string_view scheme) {
    int p = default_port_of(scheme);
    if (p < 0) return std::nullopt;
    return static_cast<uint16_t>(p);
}

// Empty input stays empty; otherwise the value must be a letter followed by scheme bytes and is
// lowercased: "Web+Demo" gives "web+demo", "1x" fails.
Result<std::string> protocol(std::string_view raw) {
    std::string v = without_tabs(raw);
    std::string_view value = v;
    if (value.empty()) return std::string();
    if (!is_ascii_alpha(static_cast<unsigned char>(value[0]))) return err("invalid scheme");
    std::string out;
    for (char c : value) {
        if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return err("invalid scheme");
        out.push_back(to_lower(c));
    }
    return out;
}

// Encoded with the userinfo set like the authority parser, so "a@b:c" gives "a%40b%3Ac".
std::string username(std::string_view value) {
    std::string out;
    percent_encode(value, userinfo_percent_encode_set, out);
    return out;
}

std::string password(std::string_view value) { return username(value); }

// An empty protocol is treated as special. The value is cut at the first delimiter, a ":" outside
// brackets is refused, and the rest goes through host_parser: "EXAMPLE.com/x" gives "example.com",
// "h:80" fails.
Result<std::string> hostname(std::string_view raw, std::string_view protocol) {
    std::string v = without_tabs(raw);
    std::string_view value = v;
    if (value.empty()) return std::string();
    // Cut at the first delimiter the hostname state stops at.
    bool is_special = protocol.empty() || special(protocol);
    size_t end = value.size();
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) {
            end = i;
            break;
        }
    }
    // ':' ends a hostname outside brackets, which a hostname setter refuses.
    bool brackets = false;
    for (size_t i = 0; i < end; ++i) {
        if (value[i] == '[') brackets = true;
        if (value[i] == ']') brackets = false;
        if (value[i] == ':' && !brackets) return err("invalid host");
    }
    std::string_view h = value.substr(0, end);
    if (h.empty()) return err(kEmptyHost);
    std::string out;
    HostKind kind;
    if (const char* e = host_parser(h, !is_special, out, kind)) return err(e);
    return out;
}

// Accepts hex digits, brackets and colons and lowercases them; the grouping of pieces is not
// checked here.
Result<std::string> ipv6_hostname(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (!is_ascii_hex(static_cast<unsigned char>(c)) && c != '[' && c != ']' && c != ':')
            return err(kInvalidIpv6);
        out.push_back(to_lower(c));
    }
    return out;
}

// Runs the parser in Port state with a setter: the port comes from leading digits, and the
// protocol's default gives an empty result, so "443" with "https" is "".
Result<std::string> port(std::string_view value, std::string_view protocol) {
    if (value.empty()) return std::string();
    UrlRecord r;
    r.scheme.assign(protocol);
    if (const char* e = basic_url_parser(without_tabs(value), nullptr, r, State::Port)) return err(e);
    return r.port == -1 ? std::string() : std::to_string(r.port);
}

// A value without leading "/" gets "/-" in front so its first segment cannot act as a dot segment;
// the two bytes are removed afterwards: "../x" stays "../x" and "a/./b" gives "a/b". The empty
// scheme makes the dummy record non-special.
Result<std::string> pathname(std::string_view value) {
    if (value.empty()) return std::string();
    bool leading_slash = value[0] == '/';
    std::string modified = leading_slash ? std::string() : std::string("/-");
    modified.append(value);
    UrlRecord r;
    r.scheme = "";  // a dummy record, non-special
    r.host_null = true;
    if (const char* e = basic_url_parser(without_tabs(modified), nullptr, r, State::PathStart)) return err(e);
    std::string result = r.path;
    if (!leading_slash) result.erase(0, 2);
    return result;
}

// The parser's return value is discarded; the path it builds is returned.
std::string opaque_pathname(std::string_view value) {
    UrlRecord r;
    r.opaque = true;
    (void)basic_url_parser(without_tabs(value), nullptr, r, State::OpaquePath);
    return r.path;
}

// Special schemes also encode "'": "a'b c" gives "a%27b%20c" when special and "a'b%20c" otherwise.
std::string search(std::string_view value, bool is_special) {
    std::string out;
    percent_encode(without_tabs(value), is_special ? special_query_percent_encode_set : query_percent_encode_set, out);
    return out;
}

// Encoded with the fragment set, which holds space, quote, "<", ">", "`" and controls: "a b" gives
// "a%20b".
std::string hash(std::string_view value) {
    std::string out;
    percent_encode(without_tabs(value), fragment_percent_encode_set, out);
    return out;
}

}  // namespace canon

}  // namespace shell::url
