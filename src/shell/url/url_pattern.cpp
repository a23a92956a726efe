// URL patterns: tokenizer, pattern parser, constructor-string parser,
// regular-expression generation and matching; and wildcard patterns.
#include "shell/url/url_pattern.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <regex>

namespace shell::url {

namespace {

// ---------------------------------------------------------------------------
// Code points (the tokenizer walks UTF-8; indices are byte offsets)

// Decodes the code point at `i`; ill-formed bytes come out as U+FFFD, one byte each.
char32_t decode_at(std::string_view s, size_t i, size_t& next) {
    // The lead byte fixes the sequence length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3 and 11110xxx gives 4. A continuation byte or any other lead byte gives 0. For example,
    // 0xE2 >> 4 is 14, so it starts a three-byte sequence. The caller must pass i < s.size().
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the string, consumes exactly one byte.
    // The caller then starts again at the very next byte instead of skipping whole code points.
    if (len == 0 || i + len > s.size()) {
        next = i + 1;
        return c < 0x80 ? c : 0xFFFD;
    }
    // The length-marker bits are masked off, leaving 7, 5, 4 or 3 payload bits, and each
    // continuation byte then adds 6 more. For "é" (C3 A9): (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        // When a byte inside the sequence is not a continuation byte, only the lead byte is
        // consumed, so the next call decodes the offending byte on its own.
        if ((d & 0xC0) != 0x80) {
            next = i + 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    next = i + len;
    return cp;
}

// Name characters for ":name" tokens follow identifier rules. '$' and '_' are allowed anywhere.
// The first code point needs ICU's ID_Start property; later ones need ID_Continue or are ZWNJ/ZWJ.
bool is_valid_name_code_point(char32_t cp, bool first) {
    if (cp == '$' || cp == '_') return true;
    if (first) return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_START);
    if (cp == 0x200C || cp == 0x200D) return true;
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ID_CONTINUE);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Tokenizer

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };
// Strict is used for pattern strings, where the first bad character aborts. Lenient is used for
// the constructor string, where bad characters become InvalidChar tokens and scanning goes on.
enum class TokenizePolicy { Strict, Lenient };

// `index` is the byte offset where the token starts. `value` is a view into the tokenized input,
// so the input must outlive every token.
struct Token {
    TokenType type;
    size_t index;
    std::string_view value;
};

struct TokenizeError {
    std::string text;
};

// index_ is the start of the token being scanned. next_index_ is rewritten by every
// seek_and_get_next to the byte just after the code point it decoded, so a default-length token
// covers [index_, next_index_).
class Tokenizer {
public:
    Tokenizer(std::string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

    // Returns false (with `error`) when the strict policy meets a fault.
    bool run(std::vector<Token>& tokens, std::string& error) {
        // Tokens are appended through this pointer by add(), so the caller's vector must stay
        // alive for the whole run.
        tokens_ = &tokens;
        while (index_ < input_.size()) {
            char32_t cp = seek_and_get_next(index_);
            if (cp == '*') {
                add_default_position_and_length(TokenType::Asterisk);
                continue;
            }
            if (cp == '+' || cp == '?') {
                add_default_position_and_length(TokenType::OtherModifier);
                continue;
            }
            // A backslash escapes the next code point, and the token's value is only that code
            // point. For example, "\+" gives EscapedChar "+". A backslash in the last byte is an
            // error; in lenient mode it becomes an InvalidChar token covering just the backslash.
            if (cp == '\\') {
                if (index_ == input_.size() - 1) {
                    if (!tokenizing_error(next_index_, index_, error)) return false;
                    continue;
                }
                size_t escaped_index = next_index_;
                // Decoding the escaped code point moves next_index_ past it, so escaping a
                // multibyte character takes all of its bytes.
                seek_and_get_next(next_index_);
                add(TokenType::EscapedChar, next_index_, escaped_index, next_index_ - escaped_index);
                continue;
            }
            if (cp == '{') {
                add_default_position_and_length(TokenType::Open);
                continue;
            }
            if (cp == '}') {
                add_default_position_and_length(TokenType::Close);
                continue;
            }
            // A name is the longest run of name code points after ':', and the colon is not part
            // of the value. For example, ":id/x" gives Name "id" with index 0, then Char "/".
            if (cp == ':') {
                size_t name_position = next_index_;
                size_t name_start = name_position;
                while (name_position < input_.size()) {
                    char32_t c = seek_and_get_next(name_position);
                    // Comparing against name_start applies the ID_Start rule to the first code
                    // point only.
                    if (!is_valid_name_code_point(c, name_position == name_start)) break;
                    name_position = next_index_;
                }
                if (name_position <= name_start) {
                    if (!tokenizing_error(name_start, index_, error)) return false;
                    continue;
                }
                add(TokenType::Name, name_position, name_start, name_position - name_start);
                continue;
            }
            // A regexp group runs to the matching ')' with nesting tracked. It must be ASCII only,
            // must not begin with '?', and every inner '(' must be followed by '?'. For example,
            // "(\d+)" gives Regexp "\d+".
            if (cp == '(') {
                int depth = 1;
                size_t regexp_position = next_index_;
                size_t regexp_start = regexp_position;
                bool failed = false;
                while (regexp_position < input_.size()) {
                    char32_t c = seek_and_get_next(regexp_position);
                    if (c >= 0x80 || (regexp_position == regexp_start && c == '?')) {
                        failed = true;
                        break;
                    }
                    // An escape pair inside a regexp is kept verbatim in the token value. A
                    // backslash in the last byte fails the group, and so does an escaped non-ASCII
                    // code point.
                    if (c == '\\') {
                        if (regexp_position == input_.size() - 1) {
                            failed = true;
                            break;
                        }
                        char32_t e = seek_and_get_next(next_index_);
                        if (e >= 0x80) {
                            failed = true;
                            break;
                        }
                        // Skip both the backslash and the escaped code point, so an escaped ')' or
                        // '(' does not change the depth.
                        regexp_position = next_index_;
                        continue;
                    }
                    // The closing ')' at depth zero moves regexp_position past itself. This is why
                    // the length below subtracts one.
                    if (c == ')') {
                        if (--depth == 0) {
                            regexp_position = next_index_;
                            break;
                        }
                    } else if (c == '(') {
                        ++depth;
                        // The nesting depth is raised before the check, so a failure here still
                        // leaves depth non-zero.
                        if (regexp_position == input_.size() - 1) {
                            failed = true;
                            break;
                        }
                        // Peek at the code point after the inner '(' without moving
                        // regexp_position.
                        size_t temporary_position = next_index_;
                        char32_t q = seek_and_get_next(temporary_position);
                        if (q != '?') {
                            failed = true;
                            break;
                        }
                        // The peek moved next_index_ past the '?'. Resetting it to just after '('
                        // makes the next iteration read that '?' again as an ordinary character,
                        // so it is not rejected as a leading '?'.
                        next_index_ = temporary_position;
                    }
                    regexp_position = next_index_;
                }
                // For an unclosed or rejected group, the lenient InvalidChar token spans index_ to
                // regexp_start, which is only the '('. The group's text is then tokenized again as
                // ordinary characters.
                if (failed || depth != 0) {
                    if (!tokenizing_error(regexp_start, index_, error)) return false;
                    continue;
                }
                // The length excludes the closing ')'. "()" gives 0 and is refused like any other
                // failure.
                size_t regexp_length = regexp_position - regexp_start - 1;
                if (regexp_length == 0) {
                    if (!tokenizing_error(regexp_start, index_, error)) return false;
                    continue;
                }
                // The token's index is the '(' and its value is the inner text. Scanning resumes
                // after the ')'.
                add(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
                continue;
            }
            // Any other code point, '/', '.', '?' from a URL, '#' or '@' included, becomes a
            // one-code-point Char token.
            add_default_position_and_length(TokenType::Char);
        }
        // On success a zero-length End token is always last. The parsers rely on this when they
        // look ahead or stop.
        add(TokenType::End, index_, index_, 0);
        return true;
    }

private:
    char32_t seek_and_get_next(size_t at) { return decode_at(input_, at, next_index_); }
    // The token records the index_ of its own start before index_ jumps to next_position, which
    // may be past text that is not part of the value.
    void add(TokenType type, size_t next_position, size_t value_position, size_t value_length) {
        tokens_->push_back(Token{type, index_, input_.substr(value_position, value_length)});
        index_ = next_position;
    }
    void add_default_position_and_length(TokenType type) { add(type, next_index_, index_, next_index_ - index_); }
    // In lenient mode the InvalidChar token's value runs from value_position to next_position, and
    // scanning resumes at next_position.
    bool tokenizing_error(size_t next_position, size_t value_position, std::string& error) {
        if (policy_ == TokenizePolicy::Strict) {
            error = "invalid pattern character at " + std::to_string(value_position);
            return false;
        }
        add(TokenType::InvalidChar, next_position, value_position, next_position - value_position);
        return true;
    }

    std::string_view input_;
    TokenizePolicy policy_;
    std::vector<Token>* tokens_ = nullptr;
    size_t index_ = 0, next_index_ = 0;
};

// ---------------------------------------------------------------------------
// Parts and the pattern parser

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// For FixedText, `value` is encoded literal text. For Regexp it is the pattern's own expression,
// and for the two wildcard kinds it is empty. `name` is the user's name or a decimal number given
// in order; prefix and suffix are encoded literal text.
struct Part {
    PartType type;
    std::string value;
    Modifier modifier = Modifier::None;
    std::string name, prefix, suffix;
};

// The delimiter defines what a segment wildcard may not cross. The prefix is the single character
// that, written just before a name or group, becomes that part's prefix. regex_engine_only forces
// std::regex with no step budget.
struct Options {
    std::string delimiter;  // "" or one code point
    std::string prefix;
    bool ignore_case = false;
    bool regex_engine_only = false;
};

// The default options have no delimiter, so a segment wildcard there matches any non-empty text.
// Hostnames split on '.', and pathnames use '/' both as the delimiter and as the absorbed prefix.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

// A bare "*" and an explicit "(.*)" both produce this value, so both become FullWildcard parts.
constexpr std::string_view kFullWildcardRegexpValue = ".*";

// Every regular-expression syntax character, '/' included, is backslash-escaped. Since all of them
// are ASCII, working byte by byte leaves UTF-8 sequences untouched.
std::string escape_regexp_string(std::string_view input) {
    std::string out;
    for (char c : input) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Escapes the pattern syntax, so text that comes from a URL stays literal when it is parsed as a
// pattern. For example, "a+b" becomes "a\+b".
std::string escape_pattern_string(std::string_view input) {
    std::string out;
    for (char c : input) {
        if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A delimiter of "/" gives "[^\/]+?" and "." gives "[^\.]+?". The empty delimiter gives "[^]+?",
// the standard's spelling of any non-empty text.
std::string generate_segment_wildcard_regexp(const Options& o) {
    return "[^" + escape_regexp_string(o.delimiter) + "]+?";
}

const char* modifier_string(Modifier m) {
    switch (m) {
        case Modifier::ZeroOrMore: return "*";
        case Modifier::Optional: return "?";
        case Modifier::OneOrMore: return "+";
        case Modifier::None: return "";
    }
    return "";
}

using EncodingCallback = Result<std::string> (*)(std::string_view);

// The parser walks the tokens once. Literal text collects in pending_fixed_value_ and is flushed
// as one FixedText part just before any group part, so adjacent literals merge. Every literal,
// prefix and suffix goes through the encoding callback. Helpers report failure by returning false
// after setting error_.
class PatternParser {
public:
    // options_ is a reference, so the Options passed in must outlive run(). The segment wildcard
    // text is built once, so add_part can recognise a regexp spelled the same way.
    PatternParser(std::vector<Token> tokens, EncodingCallback cb, const Options& options)
        : tokens_(std::move(tokens)), callback_(cb), options_(options),
          segment_wildcard_regexp_(generate_segment_wildcard_regexp(options)) {}

    Result<std::vector<Part>> run() {
        while (index_ < tokens_.size()) {
            // The order of the tries matters. A Char just before a name or group can become that
            // part's prefix. For example, with pathname options "/:id" gives one part named "id"
            // with prefix "/".
            const Token* char_token = try_consume(TokenType::Char);
            const Token* name_token = try_consume(TokenType::Name);
            const Token* regexp_or_wildcard_token = try_consume_regexp_or_wildcard(name_token);
            if (name_token || regexp_or_wildcard_token) {
                std::string prefix = char_token ? std::string(char_token->value) : "";
                // Only the configured prefix character is absorbed. Any other character, or "/"
                // under default options, rejoins the pending literal text.
                if (!prefix.empty() && prefix != options_.prefix) {
                    pending_fixed_value_ += prefix;
                    prefix.clear();
                }
                // Flush the literal text first so it comes before the group part in parts_.
                if (!maybe_add_part_from_pending()) return err(error_);
                const Token* modifier_token = try_consume_modifier();
                if (!add_part(prefix, name_token, regexp_or_wildcard_token, "", modifier_token)) return err(error_);
                continue;
            }
            // A Char that was not followed by a name or group (already consumed above) or an
            // EscapedChar simply extends the pending literal.
            const Token* fixed_token = char_token ? char_token : try_consume(TokenType::EscapedChar);
            if (fixed_token) {
                pending_fixed_value_ += fixed_token->value;
                continue;
            }
            // A "{...}" group is: text, an optional name and/or regexp or "*", text, "}", then an
            // optional modifier. For example, "{/foo}?" has prefix "/foo" and no name, so add_part
            // makes it an optional FixedText part.
            if (try_consume(TokenType::Open)) {
                std::string prefix = consume_text();
                const Token* name = try_consume(TokenType::Name);
                const Token* rw = try_consume_regexp_or_wildcard(name);
                std::string suffix = consume_text();
                if (!try_consume(TokenType::Close)) return err("invalid pattern: expected \"}\"");
                const Token* modifier_token = try_consume_modifier();
                if (!add_part(prefix, name, rw, suffix, modifier_token)) return err(error_);
                continue;
            }
            // Any other token ends the literal run and must be End. A modifier with nothing to
            // modify, as in "a?", or a stray "}" is refused here.
            if (!maybe_add_part_from_pending()) return err(error_);
            if (!try_consume(TokenType::End)) return err("invalid pattern: unexpected character");
        }
        return std::move(parts_);
    }

private:
    // The returned pointer points into tokens_, which is never resized after construction, so it
    // stays valid for the whole run.
    const Token* try_consume(TokenType type) {
        if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
        return &tokens_[index_++];
    }
    const Token* try_consume_modifier() {
        const Token* t = try_consume(TokenType::OtherModifier);
        return t ? t : try_consume(TokenType::Asterisk);
    }
    // An asterisk counts as a full wildcard only when no name came before it. In ":id*" the '*' is
    // instead taken by try_consume_modifier as ZeroOrMore.
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* t = try_consume(TokenType::Regexp);
        if (!name_token && !t) t = try_consume(TokenType::Asterisk);
        return t;
    }
    // Both plain and escaped characters count as text; for an escaped one only the escaped code
    // point is added.
    std::string consume_text() {
        std::string result;
        for (;;) {
            const Token* t = try_consume(TokenType::Char);
            if (!t) t = try_consume(TokenType::EscapedChar);
            if (!t) break;
            result += t->value;
        }
        return result;
    }
    // On failure the callback's error text becomes the parse error, and `out` is left unchanged.
    bool encode(std::string_view value, std::string& out) {
        auto r = callback_(value);
        if (!r) {
            error_ = r.error();
            return false;
        }
        out = std::move(*r);
        return true;
    }
    // Nothing is added for an empty pending literal, so parts_ never holds an empty unmodified
    // FixedText part from this path.
    bool maybe_add_part_from_pending() {
        if (pending_fixed_value_.empty()) return true;
        Part p{PartType::FixedText, {}, Modifier::None, {}, {}, {}};
        if (!encode(pending_fixed_value_, p.value)) return false;
        pending_fixed_value_.clear();
        parts_.push_back(std::move(p));
        return true;
    }
    bool add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard_token,
                  const std::string& suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::None;
        if (modifier_token) {
            if (modifier_token->value == "?") modifier = Modifier::Optional;
            else if (modifier_token->value == "*") modifier = Modifier::ZeroOrMore;
            else if (modifier_token->value == "+") modifier = Modifier::OneOrMore;
        }
        // "{abc}" with no name, expression or modifier is plain literal text and merges with its
        // neighbours.
        if (!name_token && !regexp_or_wildcard_token && modifier == Modifier::None) {
            pending_fixed_value_ += prefix;
            return true;
        }
        if (!maybe_add_part_from_pending()) return false;
        // "{abc}?" becomes a FixedText part of its own that carries the modifier. An empty "{}?"
        // adds nothing.
        if (!name_token && !regexp_or_wildcard_token) {
            if (prefix.empty()) return true;
            Part p{PartType::FixedText, {}, modifier, {}, {}, {}};
            if (!encode(prefix, p.value)) return false;
            parts_.push_back(std::move(p));
            return true;
        }
        // A name alone means the segment wildcard, an Asterisk token means ".*", and a Regexp
        // token supplies its own text.
        std::string regexp_value;
        if (!regexp_or_wildcard_token) regexp_value = segment_wildcard_regexp_;
        else if (regexp_or_wildcard_token->type == TokenType::Asterisk) regexp_value = kFullWildcardRegexpValue;
        else regexp_value = regexp_or_wildcard_token->value;
        PartType type = PartType::Regexp;
        // An expression written exactly like the segment wildcard or ".*" is normalised to the
        // wildcard type. This makes "(.*)" and "*" compile the same way and serialise alike.
        if (regexp_value == segment_wildcard_regexp_) {
            type = PartType::SegmentWildcard;
            regexp_value.clear();
        } else if (regexp_value == kFullWildcardRegexpValue) {
            type = PartType::FullWildcard;
            regexp_value.clear();
        }
        // Unnamed groups are numbered 0, 1, 2, ... in order of appearance, and the counter moves
        // only for unnamed groups. User names cannot start with a digit, so the two kinds never
        // collide.
        std::string name;
        if (name_token) name = name_token->value;
        else name = std::to_string(next_numeric_name_++);
        // Names must be unique within the component, because match results are keyed by name.
        for (const Part& p : parts_)
            if (p.name == name) {
                error_ = "invalid pattern: duplicate name \"" + name + "\"";
                return false;
            }
        Part p{type, regexp_value, modifier, name, {}, {}};
        // The prefix and suffix are encoded separately, so each must be valid for the component on
        // its own.
        if (!encode(prefix, p.prefix) || !encode(suffix, p.suffix)) return false;
        parts_.push_back(std::move(p));
        return true;
    }

    std::vector<Token> tokens_;
    EncodingCallback callback_;
    const Options& options_;
    std::string segment_wildcard_regexp_;
    std::vector<Part> parts_;
    std::string pending_fixed_value_;
    size_t index_ = 0;
    int next_numeric_name_ = 0;
    std::string error_;
};

// Pattern strings are tokenized strictly, so any bad character fails the compile with the
// tokenizer's message.
Result<std::vector<Part>> parse_pattern_string(std::string_view input, const Options& options, EncodingCallback cb) {
    std::vector<Token> tokens;
    std::string error;
    if (!Tokenizer(input, TokenizePolicy::Strict).run(tokens, error)) return err(error);
    return PatternParser(std::move(tokens), cb, options).run();
}

// The regular expression as the standard writes it, with the std::regex
// spelling of "any character" where the standard writes "[^]".
std::string regexp_for_std(const std::string& segment_wildcard, const Options& o) {
    // Only the empty delimiter needs another spelling. Other delimiters give a negated class that
    // std::regex reads the standard's way.
    if (o.delimiter.empty()) return "[\\s\\S]+?";
    return segment_wildcard;
}

// The largest repetition count of a pattern's own expression: std::regex
// parses counts into an int without an overflow check and copies the
// repeated state that many times.
constexpr unsigned kMaxRepetitionCount = 1000;

// Whether the "{" at `i` of `v` starts a repetition count, or a pair of
// them, with a number beyond kMaxRepetitionCount (read without overflow).
bool repetition_too_large(std::string_view v, size_t i) {
    // Reads up to two comma-separated decimal numbers after '{' and stops as soon as one passes
    // the limit. Checking after each digit keeps `value` far from unsigned overflow. For example,
    // "{2000}" returns true at its fourth digit, while "{3,5}" returns false when it reaches '}'.
    size_t j = i + 1;
    for (int number = 0; number < 2; ++number) {
        unsigned value = 0;
        while (j < v.size() && v[j] >= '0' && v[j] <= '9') {
            value = value * 10 + static_cast<unsigned>(v[j] - '0');
            if (value > kMaxRepetitionCount) return true;
            ++j;
        }
        // A number not followed by ',' ends the repetition count, or "{" was not a count at all.
        if (j >= v.size() || v[j] != ',') return false;
        ++j;
    }
    return false;
}

// A pattern's own regular expression, in the std::regex dialect: named groups
// become plain groups (their names are not exposed), and escapes that the
// standard's "v" flag refuses are refused. Back-references and repetition
// counts beyond kMaxRepetitionCount are refused too: std::regex's compiler
// overflows on large ones. `captures` counts its capturing groups.
bool translate_user_regexp(std::string_view v, std::string& out, int& captures) {
    bool in_class = false;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\\') {
            // A trailing lone backslash is refused.
            if (i + 1 >= v.size()) return false;
            char e = v[i + 1];
            // Numbered back-references are refused.
            if (e >= '1' && e <= '9') return false;
            bool letter = (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
            // std::regex has no Unicode property classes nor named back-references.
            if (letter && std::string_view("dDsSwWbBfnrtvcxu").find(e) == std::string_view::npos) return false;
            out.push_back(c);
            out.push_back(e);
            ++i;
            continue;
        }
        // Inside a class only ']' ends it. Escapes are handled above, so "\]" never closes a
        // class.
        if (in_class) {
            // The "v" flag's nested classes and set operations: std::regex would
            // read them as something else, so they are refused.
            if (c == '[' || (i + 1 < v.size() && ((c == '-' && v[i + 1] == '-') || (c == '&' && v[i + 1] == '&'))))
                return false;
            if (c == ']') in_class = false;
            out.push_back(c);
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            continue;
        }
        // Repetition counts are only checked outside classes, where '{' can start one.
        if (c == '{' && repetition_too_large(v, i)) return false;
        if (c == '(') {
            // "(?<name>" is a named group. It is emitted as a plain "(" with the name skipped, and
            // counted as a capture. Lookbehinds "(?<=" and "(?<!", like "(?:" and lookaheads, pass
            // through uncounted.
            if (i + 1 < v.size() && v[i + 1] == '?') {
                if (i + 2 < v.size() && v[i + 2] == '<' && i + 3 < v.size() && v[i + 3] != '=' && v[i + 3] != '!') {
                    size_t close = v.find('>', i + 3);
                    if (close == std::string_view::npos) return false;
                    ++captures;
                    out.push_back('(');
                    // Jump to the '>' so that the loop's ++i resumes right after the name.
                    i = close;
                    continue;
                }
            } else {
                // A plain '(' is a capturing group of the pattern's own.
                ++captures;
            }
        }
        out.push_back(c);
    }
    return true;
}

// Fills `result`, the names, and for each name the index of its capture in
// the expression (a pattern's own groups may hold further captures).
bool generate_regular_expression_and_name_list(const std::vector<Part>& parts, const Options& options,
                                               std::string& result, std::vector<std::string>& names,
                                               std::vector<size_t>& capture_index) {
    // '^' and '$' anchor the expression, so a component matches only as a whole.
    result = "^";
    // Sub-match 0 is the whole match, so the first group is number 1.
    size_t next_capture = 1;
    const std::string segment = regexp_for_std(generate_segment_wildcard_regexp(options), options);
    for (const Part& part : parts) {
        if (part.type == PartType::FixedText) {
            // A FixedText part with a modifier is wrapped in a non-capturing group, so "{abc}?"
            // gives "(?:abc)?".
            if (part.modifier == Modifier::None) result += escape_regexp_string(part.value);
            else result += "(?:" + escape_regexp_string(part.value) + ")" + modifier_string(part.modifier);
            continue;
        }
        // Each non-fixed part adds one name and takes the next group number. Captures inside a
        // pattern's own expression push later numbers back. For example, "(a(b))/:x" gives "0"
        // group 1 and "x" group 3.
        names.push_back(part.name);
        capture_index.push_back(next_capture++);
        std::string regexp_value = part.value;
        if (part.type == PartType::Regexp) {
            regexp_value.clear();
            int inner = 0;
            if (!translate_user_regexp(part.value, regexp_value, inner)) return false;
            next_capture += static_cast<size_t>(inner);
        }
        // The wildcard types stored an empty value, so their expression is filled in here.
        if (part.type == PartType::SegmentWildcard) regexp_value = segment;
        else if (part.type == PartType::FullWildcard) regexp_value = kFullWildcardRegexpValue;
        // With no prefix or suffix: "(R)" or "(R)?". A repeated part becomes "((?:R)*)" or
        // "((?:R)+)", so the one capture spans every repetition.
        if (part.prefix.empty() && part.suffix.empty()) {
            if (part.modifier == Modifier::None || part.modifier == Modifier::Optional)
                result += "(" + regexp_value + ")" + modifier_string(part.modifier);
            else
                result += "((?:" + regexp_value + ")" + modifier_string(part.modifier) + ")";
            continue;
        }
        // With a prefix or suffix the literals sit outside the capture: "(?:P(R)S)" with the
        // modifier applied to the whole.
        if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
            result += "(?:" + escape_regexp_string(part.prefix) + "(" + regexp_value + ")" +
                      escape_regexp_string(part.suffix) + ")" + modifier_string(part.modifier);
            continue;
        }
        // A repeated part with a prefix captures all repetitions together, with the suffix and
        // prefix between them. For example, pathname ":p+" gives
        // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", which matches "/a/b" and captures "a/b".
        result += "(?:" + escape_regexp_string(part.prefix) + "((?:" + regexp_value + ")(?:" +
                  escape_regexp_string(part.suffix) + escape_regexp_string(part.prefix) + "(?:" + regexp_value +
                  "))*)" + escape_regexp_string(part.suffix) + ")";
        if (part.modifier == Modifier::ZeroOrMore) result += "?";
    }
    result += "$";
    return true;
}

// Uses the non-first rule, because the text would follow a name directly and so would be read as
// part of it.
bool first_is_valid_name_code_point(std::string_view s) {
    if (s.empty()) return false;
    size_t next;
    return is_valid_name_code_point(decode_at(s, 0, next), false);
}

// Rebuilds a canonical pattern string from parts, adding braces, escapes or explicit expressions
// wherever a plain spelling would parse back into different parts.
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
    std::string result;
    for (size_t index = 0; index < parts.size(); ++index) {
        const Part& part = parts[index];
        const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
        const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
        if (part.type == PartType::FixedText) {
            if (part.modifier == Modifier::None) result += escape_pattern_string(part.value);
            else result += "{" + escape_pattern_string(part.value) + "}" + modifier_string(part.modifier);
            continue;
        }
        // Generated names are decimal numbers, and user names start with an ID_Start code point,
        // so the first character tells them apart. Non-fixed parts always have a non-empty name.
        bool custom_name = !is_ascii_digit(part.name[0]);
        // Braces are needed for any suffix, and for a prefix that the parser would not absorb on
        // its own.
        bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        // Without braces, ":a" followed by fixed "b" would read back as ":ab", and ":a" followed
        // by an unnamed "(...)" would give the name that expression. Parts ":a" and "b" therefore
        // print as "{:a}b".
        if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
            part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
            if (next->type == PartType::FixedText) {
                if (first_is_valid_name_code_point(next->value)) needs_grouping = true;
            } else if (is_ascii_digit(next->name[0])) {
                needs_grouping = true;
            }
        }
        // A literal that ends in the prefix character, followed by a group without a prefix, would
        // have that character folded into the group's prefix on reparsing. Braces keep the two
        // apart.
        if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::FixedText &&
            !previous->value.empty() && !options.prefix.empty() && previous->value.back() == options.prefix[0])
            needs_grouping = true;
        if (needs_grouping) result += "{";
        result += escape_pattern_string(part.prefix);
        if (custom_name) result += ":" + part.name;
        // A pattern's own expression is printed verbatim, as it was stored before encoding.
        if (part.type == PartType::Regexp) {
            result += "(" + part.value + ")";
        } else if (part.type == PartType::SegmentWildcard && !custom_name) {
            result += "(" + generate_segment_wildcard_regexp(options) + ")";
        } else if (part.type == PartType::FullWildcard) {
            // An unnamed full wildcard prints as "*" unless that "*" would be read as the modifier
            // of a preceding unbraced, unmodified group. In that case it prints as "(.*)".
            if (!custom_name && (!previous || previous->type == PartType::FixedText ||
                                 previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty()))
                result += "*";
            else
                result += "(" + std::string(kFullWildcardRegexpValue) + ")";
        }
        // A suffix that begins with a name character, after a custom-named segment group, is
        // escaped with a backslash so it cannot join the name.
        if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
            first_is_valid_name_code_point(part.suffix))
            result += "\\";
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) result += "}";
        result += modifier_string(part.modifier);
    }
    return result;
}

// ---------------------------------------------------------------------------
// The parts matcher: components made of fixed text, wildcards and segment
// groups (no regular expression of the pattern's own) are matched by a small
// program of our own that follows the generated expression's ECMAScript
// semantics (greedy modifiers, lazy segment wildcards, "." not matching a line
// feed or carriage return) without std::regex. It backtracks in the
// expression's priority order but visits each (instruction, position) pair at
// most once: a pair seen before either failed already or closes a loop that
// consumed nothing, so the first match found is the backtracking one, in time
// bounded by the program's size times the input's length.

class PartsMatcher {
public:
    // Null when the parts hold a pattern's own regular expression (or a
    // delimiter that is not one byte): those stay with std::regex.
    static std::optional<PartsMatcher> build(const std::vector<Part>& parts, const Options& o) {
        PartsMatcher m;
        // NotByte compares a single byte, so longer delimiters are left to std::regex.
        if (o.delimiter.size() > 1) return std::nullopt;
        // Group k uses slots 2k and 2k+1. Parts are walked in the same order as the name list, so
        // slot pairs line up with Component::names.
        size_t capture = 0;
        for (const Part& part : parts) {
            if (part.type == PartType::Regexp) return std::nullopt;
            if (part.type == PartType::FixedText) {
                // The lambdas capture `part` by reference and may be emitted twice, since
                // OneOrMore emits the body once and then again inside a loop.
                auto lit = [&] { m.emit({Op::Lit, 0, 0, part.value}); };
                m.quantified(part.modifier, lit);
                continue;
            }
            // The slot pair for this part's capture.
            const uint32_t open = static_cast<uint32_t>(2 * capture), close = open + 1;
            ++capture;
            auto wildcard = [&] {
                if (part.type == PartType::FullWildcard) {
                    m.star([&] { m.emit({Op::NotNewline}); });  // .*
                } else {
                    // [^delimiter]+? (any byte when there is no delimiter)
                    Inst one = o.delimiter.empty() ? Inst{Op::AnyByte} : Inst{Op::NotByte, 0, 0, o.delimiter};
                    // One mandatory byte, then a lazy repeat: the shortest match is tried first,
                    // as with "+?". Matching is by byte; a one-byte delimiter is still found in
                    // UTF-8 text because the bytes of multibyte sequences are all 0x80 or above.
                    m.emit(one);
                    m.lazy_star([&] { m.emit(one); });
                }
            };
            auto save = [&](uint32_t slot) { m.emit({Op::Save, slot}); };
            auto fixed = [&](const std::string& t) {
                if (!t.empty()) m.emit({Op::Lit, 0, 0, t});
            };
            // Repeated parts take the "*"/"+" shapes, where one capture covers every repetition.
            const bool repeated = part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
            if (part.prefix.empty() && part.suffix.empty()) {
                // The saves are inside the optional, so a skipped "(R)?" leaves both slots at -1
                // and the group is reported as absent.
                if (!repeated) {  // (R) or (R)?
                    m.quantified(part.modifier, [&] {
                        save(open);
                        wildcard();
                        save(close);
                    });
                } else {  // ((?:R)*) or ((?:R)+)
                    // The saves are outside the loop, so zero repetitions of "*" capture an empty
                    // string instead of leaving the group absent.
                    save(open);
                    m.quantified(part.modifier, wildcard);
                    save(close);
                }
                continue;
            }
            // The prefix and suffix are matched outside the saves, so they never appear in the
            // captured text.
            if (!repeated) {  // (?:P(R)S) or (?:P(R)S)?
                m.quantified(part.modifier, [&] {
                    fixed(part.prefix);
                    save(open);
                    wildcard();
                    save(close);
                    fixed(part.suffix);
                });
                continue;
            }
            // (?:P((?:R)(?:SP(?:R))*)S), optional as a whole for "*"
            m.quantified(part.modifier == Modifier::ZeroOrMore ? Modifier::Optional : Modifier::None, [&] {
                fixed(part.prefix);
                save(open);
                wildcard();
                // Each further repetition needs the suffix and prefix in between, mirroring
                // "(?:SP(?:R))*".
                m.star([&] {
                    fixed(part.suffix);
                    fixed(part.prefix);
                    wildcard();
                });
                save(close);
                fixed(part.suffix);
            });
        }
        // Match succeeds only when the whole input has been consumed (see match()).
        m.emit({Op::Match});
        // Two slots per non-fixed part.
        m.slots_ = 2 * capture;
        return m;
    }

    // True when the whole input matches; `caps` gets two positions per group
    // (-1 for a group that took no part).
    bool match(std::string_view in, bool ignore_case, std::vector<int64_t>* caps) const {
        const size_t n = in.size();
        // The visited table holds one bit per (instruction, position) pair. For example, a
        // 40-instruction program refuses inputs longer than about 419,000 bytes.
        if (prog_.size() * (n + 1) > kMaxVisited) return false;  // fails closed
        std::vector<bool> visited(prog_.size() * (n + 1));
        // -1 marks a slot that has not been set on the current path.
        std::vector<int64_t> slots(slots_, -1);
        // A job either resumes a thread at (pc, pos), or, when pos is negative, undoes a Save on
        // backtracking.
        struct Job {
            uint32_t pc;
            int64_t pos;      // < 0: restore slot `pc` to `old`
            int64_t old;
        };
        // Start with one thread at instruction 0 and position 0.
        std::vector<Job> stack{{0, 0, 0}};
        auto lit_at = [&](const std::string& t, size_t pos) {
            // Written as a comparison against n - pos so no sum can overflow; pos never exceeds n
            // when this is called.
            if (t.size() > n - pos) return false;
            for (size_t i = 0; i < t.size(); ++i) {
                char a = in[pos + i], b = t[i];
                // Only ASCII letters fold; all other bytes must be equal.
                if (ignore_case) {
                    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a | 0x20);
                    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b | 0x20);
                }
                if (a != b) return false;
            }
            return true;
        };
        while (!stack.empty()) {
            Job job = stack.back();
            stack.pop_back();
            // The undo record was pushed after any alternatives that were pending at that Save, so
            // it runs before them and each alternative sees the slots as they were at its Split.
            if (job.pos < 0) {
                slots[job.pc] = job.old;
                continue;
            }
            uint32_t pc = job.pc;
            size_t pos = static_cast<size_t>(job.pos);
            for (;;) {
                // The key is pc * (n + 1) + pos, unique per pair, because pos ranges over 0..n.
                size_t key = pc * (n + 1) + pos;
                if (visited[key]) break;
                visited[key] = true;
                const Inst& i = prog_[pc];
                bool ok = true;
                switch (i.op) {
                    case Op::Lit:
                        // pc moves on even when the literal fails, but ok = false then abandons
                        // the thread.
                        if ((ok = lit_at(i.text, pos))) pos += i.text.size();
                        ++pc;
                        break;
                    case Op::AnyByte:
                    case Op::NotByte:
                    case Op::NotNewline:
                        // On failure pos and pc are still advanced, but the thread is abandoned,
                        // so the values are never used.
                        ok = pos < n && (i.op == Op::AnyByte || (i.op == Op::NotByte && in[pos] != i.text[0]) ||
                                         (i.op == Op::NotNewline && in[pos] != '\n' && in[pos] != '\r'));
                        ++pos;
                        ++pc;
                        break;
                    case Op::Split:
                        // The other branch is deferred on the stack while the preferred branch
                        // runs at once. This gives the backtracking priority order.
                        stack.push_back({i.y, static_cast<int64_t>(pos), 0});
                        pc = i.x;
                        break;
                    case Op::Jmp:
                        pc = i.x;
                        break;
                    case Op::Save:
                        // The old value is stacked before it is overwritten, so backtracking past
                        // this Save restores it.
                        stack.push_back({i.x, -1, slots[i.x]});
                        slots[i.x] = static_cast<int64_t>(pos);
                        ++pc;
                        break;
                    case Op::Match:
                        // Reaching Match before the end only fails this path; others may still
                        // consume the rest.
                        if (pos == n) {
                            if (caps) *caps = std::move(slots);
                            return true;
                        }
                        ok = false;
                        break;
                }
                if (!ok) break;
            }
        }
        return false;
    }

private:
    enum class Op : uint8_t { Lit, AnyByte, NotByte, NotNewline, Split, Jmp, Save, Match };
    struct Inst {
        Inst(Op o, uint32_t a = 0, uint32_t b = 0, std::string t = {}) : op(o), x(a), y(b), text(std::move(t)) {}
        Op op;
        uint32_t x, y;     // Split: preferred, other; Jmp: target; Save: slot
        std::string text;  // Lit: the text; NotByte: the byte
    };
    // Bits of the visited table; inputs beyond it (hundreds of kilobytes for a
    // typical component) do not match.
    static constexpr size_t kMaxVisited = size_t(1) << 24;

    uint32_t here() const { return static_cast<uint32_t>(prog_.size()); }
    // Returns the new instruction's index, so callers can patch its targets once later code
    // exists.
    uint32_t emit(Inst i) {
        prog_.push_back(std::move(i));
        return here() - 1;
    }
    template <class Body>
    void star(Body body) {  // greedy (?:body)*
        // The Split's targets are patched after the body is emitted, since its length is unknown
        // until then. Its preferred target, the body, is what makes the loop greedy; the Jmp
        // returns to the Split for another round.
        uint32_t split = emit({Op::Split});
        prog_[split].x = here();
        body();
        emit({Op::Jmp, split});
        prog_[split].y = here();
    }
    template <class Body>
    void lazy_star(Body body) {  // (?:body)*?
        // Same shape as star(), but the exit is preferred, so the loop body is tried only when the
        // rest of the pattern fails.
        uint32_t split = emit({Op::Split});
        prog_[split].y = here();
        body();
        emit({Op::Jmp, split});
        prog_[split].x = here();
    }
    template <class Body>
    void quantified(Modifier mod, Body body) {
        switch (mod) {
            case Modifier::None:
                body();
                break;
            // The preferred branch enters the body, and the other branch skips straight past it.
            case Modifier::Optional: {  // greedy (?:body)?
                uint32_t split = emit({Op::Split});
                prog_[split].x = here();
                body();
                prog_[split].y = here();
                break;
            }
            case Modifier::ZeroOrMore:
                star(body);
                break;
            // "+" is one mandatory copy followed by a starred copy, so the body is emitted twice.
            case Modifier::OneOrMore:
                body();
                star(body);
                break;
        }
    }

    std::vector<Inst> prog_;
    size_t slots_ = 0;
};

// A bidirectional iterator over the input that counts its moves, reads,
// copies and comparisons and gives up once they pass the budget: std::regex
// has no limit of its own, and a pattern's own expression can backtrack
// exponentially. Copies and comparisons count because the engine copies and
// compares positions on every group and repetition it enters, also where it
// reads nothing (nested repetitions that match empty).
struct RegexBudgetSpent {};

// The iterator carries a pointer to a shared countdown, so every copy the regex engine makes
// spends from the same budget.
class BudgetIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    BudgetIterator() = default;
    // `steps` counts down to zero.
    BudgetIterator(const char* p, size_t* steps) : p_(p), steps_(steps) {}
    // Copying spends a step, so empty repetitions that only copy positions still use up the
    // budget.
    BudgetIterator(const BudgetIterator& o) : p_(o.p_), steps_(o.steps_) { spend(); }
    BudgetIterator& operator=(const BudgetIterator& o) {
        p_ = o.p_;
        steps_ = o.steps_;
        spend();
        return *this;
    }
    reference operator*() const {
        spend();
        return *p_;
    }
    BudgetIterator& operator++() {
        spend();
        ++p_;
        return *this;
    }
    BudgetIterator operator++(int) {
        BudgetIterator old = *this;
        ++*this;
        return old;
    }
    BudgetIterator& operator--() {
        spend();
        --p_;
        return *this;
    }
    BudgetIterator operator--(int) {
        BudgetIterator old = *this;
        --*this;
        return old;
    }
    bool operator==(const BudgetIterator& o) const {
        spend();
        return p_ == o.p_;
    }
    bool operator!=(const BudgetIterator& o) const {
        spend();
        return p_ != o.p_;
    }
    // Gives the raw position without spending, for building group strings after the match.
    const char* get() const { return p_; }

private:
    void spend() const {
        // With a null counter nothing is counted. Otherwise the post-decrement throws on the first
        // use after the count has reached zero, so a budget of k allows exactly k operations.
        if (steps_ && (*steps_)-- == 0) throw RegexBudgetSpent{};
    }
    const char* p_ = nullptr;
    size_t* steps_ = nullptr;
};

// ---------------------------------------------------------------------------
// Components

struct Component {
    // Shapes whose matching needs no automaton: Everything (a lone "*"), Exact (literal text only)
    // and PrefixThenEverything (a literal followed by a trailing "*").
    enum class Fast { None, Everything, Exact, PrefixThenEverything };
    std::string pattern_string;
    // Compiled only when neither a fast shape nor a PartsMatcher applies.
    std::optional<std::regex> regexp;
    std::optional<PartsMatcher> parts;  // when set, matching needs no regular-expression engine
    bool unbudgeted = false;             // std::regex without a step budget (comparison tests only)
    // Part names in order, parallel to capture_index and to the PartsMatcher slot pairs.
    std::vector<std::string> names;
    std::vector<size_t> capture_index;  // per name
    bool has_regexp_groups = false;
    Fast fast = Fast::None;
    std::string fixed;  // Exact: the whole text; PrefixThenEverything: the prefix
    bool ignore_case = false;

    // Matches; `groups` gets one value per name.
    bool match(std::string_view input, std::vector<std::optional<std::string>>* groups) const {
        // Equal lengths first, then an exact or ASCII-folded comparison, matching the
        // PartsMatcher's folding.
        auto equal = [&](std::string_view a, std::string_view b) {
            if (a.size() != b.size()) return false;
            if (!ignore_case) return a == b;
            for (size_t i = 0; i < a.size(); ++i) {
                char x = a[i], y = b[i];
                if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
                if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
                if (x != y) return false;
            }
            return true;
        };
        switch (fast) {
            case Fast::Everything:
                // A lone "*" is the component's only group, and it captures the whole input.
                if (groups) groups->assign(1, std::string(input));
                return true;
            case Fast::Exact:
                if (!equal(input, fixed)) return false;
                // A literal-only component has no groups.
                if (groups) groups->clear();
                return true;
            case Fast::PrefixThenEverything:
                if (input.size() < fixed.size() || !equal(input.substr(0, fixed.size()), fixed)) return false;
                // The group is everything after the literal prefix.
                if (groups) groups->assign(1, std::string(input.substr(fixed.size())));
                return true;
            case Fast::None:
                break;
        }
        // Group k's text comes from slots 2k and 2k+1. A slot still at -1 means the group took no
        // part, and it is reported as nullopt.
        if (parts) {
            std::vector<int64_t> caps;
            if (!parts->match(input, ignore_case, groups ? &caps : nullptr)) return false;
            if (groups) {
                groups->clear();
                for (size_t k = 0; k < names.size(); ++k) {
                    int64_t b = caps[2 * k], e = caps[2 * k + 1];
                    if (b >= 0 && e >= b) groups->push_back(std::string(input.substr(b, e - b)));
                    else groups->push_back(std::nullopt);
                }
            }
            return true;
        }
        // Over-long inputs never reach std::regex. A missing expression is treated as no match.
        if (input.size() > UrlPattern::kMaxRegexInput || !regexp) return false;
        // The budget grows linearly with the input: a base amount plus a fixed amount per byte.
        size_t steps = UrlPattern::kRegexStepBase + UrlPattern::kRegexStepsPerByte * input.size();
        std::match_results<BudgetIterator> m;
        try {
            // Both iterators share the same counter, so every move the engine makes on either one
            // counts.
            size_t* budget = unbudgeted ? nullptr : &steps;
            BudgetIterator first(input.data(), budget), last(input.data() + input.size(), budget);
            if (!std::regex_match(first, last, m, *regexp)) return false;
            // The match results still hold iterators that point at `steps`. Resetting it to
            // SIZE_MAX means that reading the groups can never throw outside the try block.
            steps = SIZE_MAX;  // reading the groups below is not the engine's work
        } catch (const RegexBudgetSpent&) {
            return false;  // fails closed: a match that costs too much is no match
        }
        if (groups) {
            groups->clear();
            // capture_index skips the inner captures of a pattern's own expressions, so each name
            // gets its own sub-match.
            for (size_t i : capture_index) {
                if (i < m.size() && m[i].matched)
                    groups->push_back(std::string(m[i].first.get(), m[i].second.get()));
                else
                    groups->push_back(std::nullopt);
            }
        }
        return true;
    }
};

Result<Component> compile_component(std::string_view input, EncodingCallback cb, const Options& options) {
    auto parts = parse_pattern_string(input, options, cb);
    if (!parts) return err(parts.error());
    Component c;
    std::string regexp_string;
    // The expression is generated, and a pattern's own expression is translated and checked, even
    // when the result is never compiled. Refused expressions therefore fail whichever matcher is
    // chosen.
    if (!generate_regular_expression_and_name_list(*parts, options, regexp_string, c.names, c.capture_index))
        return err("invalid regular expression in pattern");
    c.pattern_string = generate_pattern_string(*parts, options);
    c.ignore_case = options.ignore_case;
    // has_regexp_groups is set when any part holds a pattern's own expression.
    for (const Part& p : *parts)
        if (p.type == PartType::Regexp) c.has_regexp_groups = true;
    // The forms of the generated expression that need no regular-expression engine.
    // A trailing "*" (a prefix such as "/" allowed) takes the rest of the text.
    auto tail_wildcard = [](const Part& p) {
        return p.type == PartType::FullWildcard && p.modifier == Modifier::None && p.suffix.empty();
    };
    auto fixed = [](const Part& p) { return p.type == PartType::FixedText && p.modifier == Modifier::None; };
    const auto& ps = *parts;
    // The lone "*" pattern matches anything.
    if (ps.size() == 1 && tail_wildcard(ps[0]) && ps[0].prefix.empty()) {
        c.fast = Component::Fast::Everything;
    } else if (ps.empty()) {
        // An empty pattern has no parts, and an empty `fixed` matches only the empty string.
        c.fast = Component::Fast::Exact;
    } else if (ps.size() == 1 && fixed(ps[0])) {
        // For example, "https" with no groups.
        c.fast = Component::Fast::Exact;
        c.fixed = ps[0].value;
    } else if (ps.size() == 1 && tail_wildcard(ps[0])) {
        c.fast = Component::Fast::PrefixThenEverything;
        c.fixed = ps[0].prefix;
    } else if (ps.size() == 2 && fixed(ps[0]) && tail_wildcard(ps[1])) {
        c.fast = Component::Fast::PrefixThenEverything;
        c.fixed = ps[0].value + ps[1].prefix;
    }
    // Otherwise fixed text, wildcards and segment groups need no engine; the
    // generated expression is compiled only for a pattern's own expressions.
    if (options.regex_engine_only) {
        // The comparison mode always goes through std::regex and spends no budget.
        c.fast = Component::Fast::None;
        c.unbudgeted = true;
    } else if (c.fast == Component::Fast::None) {
        // build() returns nullopt for parts that hold a pattern's own expression, or for a
        // delimiter longer than one byte.
        c.parts = PartsMatcher::build(ps, options);
    }
    // std::regex is compiled only when neither shortcut applies.
    if (c.fast != Component::Fast::None || c.parts) return c;
    try {
        // ECMAScript grammar, with the icase flag when the component ignores case.
        auto flags = std::regex::ECMAScript;
        if (options.ignore_case) flags |= std::regex::icase;
        c.regexp.emplace(regexp_string, flags);
    } catch (const std::regex_error&) {
        return err("invalid regular expression in pattern");
    }
    return c;
}

// Encoding callbacks

Result<std::string> canonicalize_protocol(std::string_view v) { return canon::protocol(v); }
Result<std::string> canonicalize_username(std::string_view v) { return canon::username(v); }
Result<std::string> canonicalize_password(std::string_view v) { return canon::password(v); }
// Hostname and port are canonicalised here without a scheme.
Result<std::string> canonicalize_hostname(std::string_view v) { return canon::hostname(v, ""); }
Result<std::string> canonicalize_ipv6_hostname(std::string_view v) { return canon::ipv6_hostname(v); }
Result<std::string> canonicalize_port(std::string_view v) { return canon::port(v, ""); }
Result<std::string> canonicalize_pathname(std::string_view v) { return canon::pathname(v); }
Result<std::string> canonicalize_opaque_pathname(std::string_view v) { return canon::opaque_pathname(v); }
// Search text is canonicalised with the non-special flag.
Result<std::string> canonicalize_search(std::string_view v) { return canon::search(v, false); }
Result<std::string> canonicalize_hash(std::string_view v) { return canon::hash(v); }

// The compiled protocol pattern is tried against each special scheme. For example, "http{s}?"
// matches "http" and "*" matches them all, so either one gets special-scheme pathname handling.
bool protocol_component_matches_special_scheme(const Component& c) {
    for (const char* scheme : {"ftp", "file", "http", "https", "ws", "wss"})
        if (c.match(scheme, nullptr)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// URLPatternInit processing

enum class InitType { Pattern, Url };

using Fields = std::array<std::optional<std::string>, 8>;
// Indexes into Fields and into the component array, in one fixed order shared by every table in
// this code.
enum F { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

Fields fields_of(const UrlPatternInit& i) {
    return {i.protocol, i.username, i.password, i.hostname, i.port, i.pathname, i.search, i.hash};
}
UrlPatternInit init_of(const Fields& f) {
    UrlPatternInit i;
    i.protocol = f[Protocol];
    i.username = f[Username];
    i.password = f[Password];
    i.hostname = f[Hostname];
    i.port = f[Port];
    i.pathname = f[Pathname];
    i.search = f[Search];
    i.hash = f[Hash];
    return i;
}

// A leading '/' always counts. In patterns, an escaped "\/" and a group opening with "{/" count
// too.
bool is_absolute_pathname(std::string_view input, InitType type) {
    if (input.empty()) return false;
    if (input[0] == '/') return true;
    if (type == InitType::Url) return false;
    if (input.size() < 2) return false;
    return (input[0] == '\\' && input[1] == '/') || (input[0] == '{' && input[1] == '/');
}

// One trailing ':' is dropped, so "https:" becomes "https". Pattern text is kept raw; URL input is
// canonicalised, which can fail.
Result<std::string> process_protocol(std::string_view value, InitType type) {
    std::string_view stripped = value;
    if (!stripped.empty() && stripped.back() == ':') stripped.remove_suffix(1);
    if (type == InitType::Pattern) return std::string(stripped);
    return canon::protocol(stripped);
}
// Patterns keep the raw text. URL pathnames use the hierarchical rules for a special or empty
// protocol and the opaque rules otherwise.
Result<std::string> process_pathname(std::string_view value, std::string_view protocol, InitType type) {
    if (type == InitType::Pattern) return std::string(value);
    if (protocol.empty() || canon::is_special_scheme(protocol)) return canon::pathname(value);
    return canon::opaque_pathname(value);
}

// Returns the processed fields, or an error text.
Result<Fields> process_init(const UrlPatternInit& init, InitType type, const Fields& defaults) {
    // Starts from `defaults`. Pattern compiles pass none, so fields not given stay null; exec
    // passes empty strings.
    Fields result = defaults;
    Fields in = fields_of(init);
    auto has = [&](F f) { return in[f].has_value(); };
    // A failed canonicalisation leaves the field untouched and reports false.
    auto set = [&](F f, Result<std::string> r) -> bool {
        if (!r) return false;
        result[f] = std::move(*r);
        return true;
    };
    const char* kBad = "invalid URL pattern component";
    std::optional<Url> base;
    if (init.base_url) {
        auto b = Url::parse(*init.base_url);
        if (!b) return err(b.error());
        base = std::move(*b);
        // A base URL's components are literal text in a pattern.
        auto base_string = [&](std::string_view v) {
            // In patterns the base's text is escaped, so characters such as '*' or ':' stay
            // literal.
            return type == InitType::Pattern ? escape_pattern_string(v) : std::string(v);
        };
        if (!has(Protocol)) result[Protocol] = base_string(base->scheme());
        // Username and password are inherited only for URL input, never for patterns.
        if (type != InitType::Pattern && !has(Protocol) && !has(Hostname) && !has(Port) && !has(Username))
            result[Username] = std::string(base->username());
        if (type != InitType::Pattern && !has(Protocol) && !has(Hostname) && !has(Port) && !has(Username) &&
            !has(Password))
            result[Password] = std::string(base->password());
        if (!has(Protocol) && !has(Hostname)) {
            // result[Protocol] was set from the base just above, since no protocol was given, so
            // the hostname is canonicalised against the base's scheme.
            std::string h(base->host());
            if (type == InitType::Pattern) result[Hostname] = base_string(h);
            else if (!set(Hostname, canon::hostname(h, *result[Protocol]))) return err(kBad);
        }
        // The base's port is null both when absent and when it is the scheme default, so both
        // cases give "".
        if (!has(Protocol) && !has(Hostname) && !has(Port))
            result[Port] = base->port() ? std::to_string(*base->port()) : "";
        if (!has(Protocol) && !has(Hostname) && !has(Port) && !has(Pathname))
            result[Pathname] = base_string(base->pathname());
        if (!has(Protocol) && !has(Hostname) && !has(Port) && !has(Pathname) && !has(Search)) {
            std::string q(base->query().value_or(""));
            result[Search] = base_string(q);
        }
        if (!has(Protocol) && !has(Hostname) && !has(Port) && !has(Pathname) && !has(Search) && !has(Hash)) {
            std::string f(base->fragment().value_or(""));
            result[Hash] = base_string(f);
        }
    }
    // Given fields are processed after the base, so they override whatever was inherited.
    if (has(Protocol) && !set(Protocol, process_protocol(*in[Protocol], type))) return err(kBad);
    if (has(Username))
        result[Username] = type == InitType::Pattern ? *in[Username] : canon::username(*in[Username]);
    if (has(Password))
        result[Password] = type == InitType::Pattern ? *in[Password] : canon::password(*in[Password]);
    // Later fields are canonicalised against this protocol, which is empty when neither the init
    // nor a base supplies one.
    const std::string protocol = result[Protocol].value_or("");
    if (has(Hostname)) {
        if (type == InitType::Pattern) result[Hostname] = *in[Hostname];
        else if (!set(Hostname, canon::hostname(*in[Hostname], protocol))) return err(kBad);
    }
    if (has(Port)) {
        if (type == InitType::Pattern) result[Port] = *in[Port];
        else if (!set(Port, canon::port(*in[Port], protocol))) return err(kBad);
    }
    if (has(Pathname)) {
        std::string pathname = *in[Pathname];
        // A relative pathname is resolved against the base's directory: base "/a/b" with "c" gives
        // "/a/c".
        if (base && !base->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
            std::string_view base_path = base->pathname();
            // A base path with no '/' leaves the pathname as given.
            size_t slash = base_path.rfind('/');
            if (slash != std::string_view::npos) pathname = std::string(base_path.substr(0, slash + 1)) + pathname;
        }
        if (!set(Pathname, process_pathname(pathname, protocol, type))) return err(kBad);
    }
    if (has(Search)) {
        std::string_view v = *in[Search];
        // Only one leading '?' is stripped. The same applies to '#' in the hash below.
        if (!v.empty() && v[0] == '?') v.remove_prefix(1);
        result[Search] = type == InitType::Pattern ? std::string(v)
                                                   : canon::search(v, canon::is_special_scheme(protocol));
    }
    if (has(Hash)) {
        std::string_view v = *in[Hash];
        if (!v.empty() && v[0] == '#') v.remove_prefix(1);
        result[Hash] = type == InitType::Pattern ? std::string(v) : canon::hash(v);
    }
    return result;
}

// "[", "{[" or "\[" at the start marks an IPv6 hostname pattern. A lone "[" is too short to count.
bool hostname_pattern_is_ipv6(std::string_view input) {
    if (input.size() < 2) return false;
    if (input[0] == '[') return true;
    return (input[0] == '{' || input[0] == '\\') && input[1] == '[';
}

// ---------------------------------------------------------------------------
// The constructor-string parser

class ConstructorStringParser {
public:
    // Each state names the URL component being scanned, with Init before the protocol is known and
    // Authority while it is unclear whether an identity comes before the host.
    enum class S { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

    explicit ConstructorStringParser(std::string_view input) : input_(input) {}

    // run() fills result_ with the raw text of each component it finds, leaving components it does
    // not find unset.
    Result<Fields> run() {
        std::string error;
        // With the lenient policy the tokenizer cannot fail; bad characters arrive as InvalidChar
        // tokens.
        if (!Tokenizer(input_, TokenizePolicy::Lenient).run(tokens_, error)) return err(error);
        while (token_index_ < tokens_.size()) {
            // change_state and rewind set the increment to zero, so the position they choose is
            // not advanced again at the bottom of the loop.
            token_increment_ = 1;
            if (tokens_[token_index_].type == TokenType::End) {
                // Reaching the end while still in Init means no protocol ':' was seen, so the
                // string is relative. It is re-scanned from the start as a hash, a search or a
                // pathname; "/foo/:id" becomes the pathname.
                if (state_ == S::Init) {
                    rewind();
                    if (is_hash_prefix()) change_state(S::Hash, 1);
                    else if (is_search_prefix()) change_state(S::Search, 1);
                    else change_state(S::Pathname, 0);
                    token_index_ += token_increment_;
                    continue;
                }
                // Reaching the end in Authority without '@', '/', '?' or '#' means the whole
                // authority is a hostname, and it is re-scanned in that state.
                if (state_ == S::Authority) {
                    rewind_and_set_state(S::Hostname);
                    token_index_ += token_increment_;
                    continue;
                }
                // Changing to Done stores the last component's text.
                change_state(S::Done, 0);
                break;
            }
            // Tokens inside "{...}" are never treated as delimiters; only the depth is tracked
            // until the matching close.
            if (is_group_open()) {
                ++group_depth_;
                token_index_ += token_increment_;
                continue;
            }
            // The Close token itself falls through to the state switch, where a Close never
            // matches a delimiter.
            if (group_depth_ > 0) {
                if (is_group_close()) {
                    --group_depth_;
                } else {
                    token_index_ += token_increment_;
                    continue;
                }
            }
            switch (state_) {
                case S::Init:
                    // The first ':' outside a group marks a protocol. Scanning rewinds to the
                    // start and reaches the same ':' again in Protocol state.
                    if (is_protocol_suffix()) rewind_and_set_state(S::Protocol);
                    break;
                case S::Protocol:
                    if (is_protocol_suffix()) {
                        // The protocol text is compiled as a pattern to learn whether it can match
                        // a special scheme; a compile error aborts the parse.
                        if (auto e = compute_protocol_matches_special_scheme(); !e.empty()) return err(e);
                        S next = S::Pathname;
                        size_t skip = 1;
                        // "://" leads to Authority, skipping the ':' and both slashes. A special
                        // scheme without slashes, as in "https:x", still goes to Authority,
                        // skipping only the ':'. Anything else starts the pathname.
                        if (next_is_authority_slashes()) {
                            next = S::Authority;
                            skip = 3;
                        } else if (protocol_matches_special_scheme_) {
                            next = S::Authority;
                        }
                        change_state(next, skip);
                    }
                    break;
                case S::Authority:
                    // An '@' means the authority begins with an identity, so scanning rewinds to
                    // read it as a username.
                    if (is_identity_terminator()) rewind_and_set_state(S::Username);
                    else if (is_pathname_start() || is_search_prefix() || is_hash_prefix())
                        rewind_and_set_state(S::Hostname);
                    break;
                case S::Username:
                    // The first ':' moves to the password, and '@' ends the identity.
                    if (is_password_prefix()) change_state(S::Password, 1);
                    else if (is_identity_terminator()) change_state(S::Hostname, 1);
                    break;
                case S::Password:
                    if (is_identity_terminator()) change_state(S::Hostname, 1);
                    break;
                case S::Hostname:
                    // Bracket depth keeps the colons in "[::1]" from being read as a port prefix.
                    if (is_ipv6_open()) ++hostname_ipv6_bracket_depth_;
                    else if (is_ipv6_close()) --hostname_ipv6_bracket_depth_;
                    else if (is_port_prefix() && hostname_ipv6_bracket_depth_ == 0) change_state(S::Port, 1);
                    else if (is_pathname_start()) change_state(S::Pathname, 0);
                    else if (is_search_prefix()) change_state(S::Search, 1);
                    else if (is_hash_prefix()) change_state(S::Hash, 1);
                    break;
                case S::Port:
                    if (is_pathname_start()) change_state(S::Pathname, 0);
                    else if (is_search_prefix()) change_state(S::Search, 1);
                    else if (is_hash_prefix()) change_state(S::Hash, 1);
                    break;
                case S::Pathname:
                    if (is_search_prefix()) change_state(S::Search, 1);
                    else if (is_hash_prefix()) change_state(S::Hash, 1);
                    break;
                case S::Search:
                    if (is_hash_prefix()) change_state(S::Hash, 1);
                    break;
                case S::Hash:
                case S::Done:
                    break;
            }
            token_index_ += token_increment_;
        }
        // A hostname without a port gets an empty port, so compile() requires no port instead of
        // turning the missing field into "*".
        if (result_[Hostname] && !result_[Port]) result_[Port] = "";
        return result_;
    }

private:
    static std::optional<F> field_of(S s) {
        switch (s) {
            case S::Protocol: return Protocol;
            case S::Username: return Username;
            case S::Password: return Password;
            case S::Hostname: return Hostname;
            case S::Port: return Port;
            case S::Pathname: return Pathname;
            case S::Search: return Search;
            case S::Hash: return Hash;
            default: return std::nullopt;
        }
    }
    static bool in(S s, std::initializer_list<S> set) { return std::find(set.begin(), set.end(), s) != set.end(); }

    void change_state(S new_state, size_t skip) {
        if (auto f = field_of(state_)) result_[*f] = make_component_string();
        // Nothing is implied when leaving Init or when finishing.
        if (state_ != S::Init && new_state != S::Done) {
            if (in(state_, {S::Protocol, S::Authority, S::Username, S::Password}) &&
                in(new_state, {S::Port, S::Pathname, S::Search, S::Hash}) && !result_[Hostname])
                result_[Hostname] = "";
            if (in(state_, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port}) &&
                in(new_state, {S::Search, S::Hash}) && !result_[Pathname])
                result_[Pathname] = protocol_matches_special_scheme_ ? "/" : "";
            if (in(state_, {S::Protocol, S::Authority, S::Username, S::Password, S::Hostname, S::Port, S::Pathname}) &&
                new_state == S::Hash && !result_[Search])
                result_[Search] = "";
        }
        state_ = new_state;
        // Skip the delimiter tokens. The next component starts after them, and a zero increment
        // stops the loop from moving further.
        token_index_ += skip;
        component_start_ = token_index_;
        token_increment_ = 0;
    }
    void rewind() {
        token_index_ = component_start_;
        token_increment_ = 0;
    }
    void rewind_and_set_state(S s) {
        rewind();
        state_ = s;
    }
    // Out-of-range indices give the final End token, so look-ahead past the end is harmless.
    const Token& safe_token(size_t index) const {
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    bool is_non_special_pattern_char(size_t index, std::string_view value) const {
        const Token& t = safe_token(index);
        if (t.value != value) return false;
        return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
    }
    bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ":"); }
    bool next_is_authority_slashes() const {
        return is_non_special_pattern_char(token_index_ + 1, "/") && is_non_special_pattern_char(token_index_ + 2, "/");
    }
    bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, "@"); }
    bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
    bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ":"); }
    bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, "/"); }
    // A '?' right after a name, an expression, a "}" or a "*" is tokenized as a modifier of that
    // group and does not begin the search. A '?' anywhere else does, so "/a?b" splits at '?' while
    // "/:id?" keeps the '?' as a modifier.
    bool is_search_prefix() const {
        if (is_non_special_pattern_char(token_index_, "?")) return true;
        if (tokens_[token_index_].value != "?") return false;
        if (token_index_ == 0) return true;
        const Token& previous = safe_token(token_index_ - 1);
        return !(previous.type == TokenType::Name || previous.type == TokenType::Regexp ||
                 previous.type == TokenType::Close || previous.type == TokenType::Asterisk);
    }
    bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, "#"); }
    bool is_group_open() const { return tokens_[token_index_].type == TokenType::Open; }
    bool is_group_close() const { return tokens_[token_index_].type == TokenType::Close; }
    bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, "["); }
    bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, "]"); }
    // The component's raw input text runs from the start token's byte offset up to the current
    // token, with escapes kept as written.
    std::string make_component_string() const {
        const Token& token = tokens_[token_index_];
        size_t start = safe_token(component_start_).index;
        return std::string(input_.substr(start, token.index - start));
    }
    std::string compute_protocol_matches_special_scheme() {
        auto c = compile_component(make_component_string(), canonicalize_protocol, kDefaultOptions);
        if (!c) return c.error();
        if (protocol_component_matches_special_scheme(*c)) protocol_matches_special_scheme_ = true;
        return "";
    }

    std::string_view input_;
    std::vector<Token> tokens_;
    Fields result_;
    // component_start_ is the first token of the component being scanned. token_increment_ is how
    // far the loop advances after each step.
    size_t component_start_ = 0, token_index_ = 0, token_increment_ = 1;
    int group_depth_ = 0, hostname_ipv6_bracket_depth_ = 0;
    bool protocol_matches_special_scheme_ = false;
    S state_ = S::Init;
};

}  // namespace

// ---------------------------------------------------------------------------
// UrlPattern

struct UrlPattern::Impl {
    // Components are indexed by F.
    std::array<Component, 8> components;
};

Result<UrlPatternInit> UrlPattern::parse_constructor_string(std::string_view pattern) {
    auto r = ConstructorStringParser(pattern).run();
    if (!r) return err(r.error());
    return init_of(*r);
}

Result<UrlPattern> UrlPattern::compile(std::string_view pattern, std::optional<std::string_view> base_url,
                                       UrlPatternOptions options) {
    auto init = parse_constructor_string(pattern);
    if (!init) return err(init.error());
    // Without a protocol the constructor string is relative and needs a base URL.
    if (!base_url && !init->protocol) return err("relative URL pattern without a base URL");
    if (base_url) init->base_url = std::string(*base_url);
    return compile(*init, options);
}

Result<UrlPattern> UrlPattern::compile(const UrlPatternInit& init, UrlPatternOptions options) {
    // Pattern input is processed with no defaults, so fields it does not give stay null.
    auto processed = process_init(init, InitType::Pattern, {});
    if (!processed) return err(processed.error());
    Fields& f = *processed;
    // A missing field becomes "*" and matches anything.
    for (auto& v : f)
        if (!v) v = "*";
    // The default port is dropped because URLs report it as absent. "https" with port "443"
    // becomes "", which matches such URLs.
    if (canon::is_special_scheme(*f[Protocol])) {
        auto dp = canon::default_port(*f[Protocol]);
        if (dp && *f[Port] == std::to_string(*dp)) f[Port] = "";
    }
    auto impl = std::make_shared<Impl>();
    auto& c = impl->components;
    // Each component is compiled with its own encoder and options, and the comparison-mode flag is
    // copied into every one. On failure, the error text is returned.
    auto put = [&](F which, std::string_view input, EncodingCallback cb, Options o) -> std::string {
        o.regex_engine_only = options.regex_engine_only;
        auto r = compile_component(input, cb, o);
        if (!r) return r.error();
        c[which] = std::move(*r);
        return "";
    };
    std::string e;
    if (!(e = put(Protocol, *f[Protocol], canonicalize_protocol, kDefaultOptions)).empty() ||
        !(e = put(Username, *f[Username], canonicalize_username, kDefaultOptions)).empty() ||
        !(e = put(Password, *f[Password], canonicalize_password, kDefaultOptions)).empty())
        return err(e);
    // A bracketed hostname pattern is encoded with the IPv6 rules.
    if (hostname_pattern_is_ipv6(*f[Hostname])) e = put(Hostname, *f[Hostname], canonicalize_ipv6_hostname, kHostnameOptions);
    else e = put(Hostname, *f[Hostname], canonicalize_hostname, kHostnameOptions);
    if (!e.empty()) return err(e);
    if (!(e = put(Port, *f[Port], canonicalize_port, kDefaultOptions)).empty()) return err(e);
    Options compile_options = kDefaultOptions;
    compile_options.ignore_case = options.ignore_case;
    // The protocol component must already be compiled. If it can match a special scheme, the
    // pathname uses '/' as delimiter and prefix; otherwise it is an opaque path with no delimiter.
    if (protocol_component_matches_special_scheme(c[Protocol])) {
        Options path_options = kPathnameOptions;
        path_options.ignore_case = options.ignore_case;
        e = put(Pathname, *f[Pathname], canonicalize_pathname, path_options);
    } else {
        e = put(Pathname, *f[Pathname], canonicalize_opaque_pathname, compile_options);
    }
    if (!e.empty()) return err(e);
    if (!(e = put(Search, *f[Search], canonicalize_search, compile_options)).empty() ||
        !(e = put(Hash, *f[Hash], canonicalize_hash, compile_options)).empty())
        return err(e);
    UrlPattern p;
    p.impl_ = std::move(impl);
    return p;
}

const std::string& UrlPattern::protocol() const { return impl_->components[Protocol].pattern_string; }
const std::string& UrlPattern::username() const { return impl_->components[Username].pattern_string; }
const std::string& UrlPattern::password() const { return impl_->components[Password].pattern_string; }
const std::string& UrlPattern::hostname() const { return impl_->components[Hostname].pattern_string; }
const std::string& UrlPattern::port() const { return impl_->components[Port].pattern_string; }
const std::string& UrlPattern::pathname() const { return impl_->components[Pathname].pattern_string; }
const std::string& UrlPattern::search() const { return impl_->components[Search].pattern_string; }
const std::string& UrlPattern::hash() const { return impl_->components[Hash].pattern_string; }
// True when any component holds a pattern's own expression.
bool UrlPattern::has_regexp_groups() const {
    for (const auto& c : impl_->components)
        if (c.has_regexp_groups) return true;
    return false;
}
// True when any component was compiled to std::regex.
bool UrlPattern::uses_regex_engine() const {
    for (const auto& c : impl_->components)
        if (c.regexp) return true;
    return false;
}

namespace {

std::optional<UrlPatternResult> match_fields(const UrlPattern::Impl& impl, const std::array<std::string, 8>& in,
                                             bool want_groups) {
    UrlPatternResult result;
    // The output slots are listed in F order, so slot i receives component i.
    UrlPatternComponentResult* outs[8] = {&result.protocol, &result.username, &result.password, &result.hostname,
                                          &result.port,     &result.pathname, &result.search,   &result.hash};
    std::vector<std::optional<std::string>> groups;
    for (int i = 0; i < 8; ++i) {
        const Component& c = impl.components[i];
        // Stops at the first component that does not match. Groups are gathered only when asked
        // for.
        if (!c.match(in[i], want_groups ? &groups : nullptr)) return std::nullopt;
        if (!want_groups) continue;
        outs[i]->input = in[i];
        // Groups are keyed by part name, and the bounds check covers fast shapes that return fewer
        // values than there are names.
        for (size_t k = 0; k < c.names.size() && k < groups.size(); ++k) outs[i]->groups[c.names[k]] = groups[k];
    }
    return result;
}

// The URL's components in F order. A null port (absent or default), a missing query and a missing
// fragment all become "".
std::array<std::string, 8> fields_of_url(const Url& u) {
    return {std::string(u.scheme()),   std::string(u.username()),
            std::string(u.password()), std::string(u.host()),
            u.port() ? std::to_string(*u.port()) : std::string(),
            std::string(u.pathname()), std::string(u.query().value_or("")),
            std::string(u.fragment().value_or(""))};
}

}  // namespace

// test() asks for no groups, so components fill nothing in.
bool UrlPattern::test(const Url& url) const { return match_fields(*impl_, fields_of_url(url), false).has_value(); }

std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
    return match_fields(*impl_, fields_of_url(url), true);
}

// String input is parsed first. A URL that does not parse counts as no match.
bool UrlPattern::test(std::string_view input, std::optional<std::string_view> base) const {
    return exec(input, base).has_value();
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view input, std::optional<std::string_view> base) const {
    std::optional<Url> base_url;
    if (base) {
        auto b = Url::parse(*base);
        // An unparsable base gives no match, not an error.
        if (!b) return std::nullopt;
        base_url = std::move(*b);
    }
    auto u = Url::parse(input, base_url ? &*base_url : nullptr);
    if (!u) return std::nullopt;
    return exec(*u);
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input) const {
    // Fields missing from URL input match as empty strings, unlike pattern compiles, where missing
    // fields become "*".
    Fields defaults;
    for (auto& d : defaults) d = "";
    auto processed = process_init(input, InitType::Url, defaults);
    if (!processed) return std::nullopt;
    std::array<std::string, 8> in;
    // Every field is set, either from the defaults or from the input.
    for (int i = 0; i < 8; ++i) in[i] = (*processed)[i].value_or("");
    return match_fields(*impl_, in, true);
}

// ---------------------------------------------------------------------------
// WildcardPattern

WildcardPattern::WildcardPattern(std::string pattern) : pattern_(std::move(pattern)) {}

bool WildcardPattern::matches(std::string_view text) const {
    // Greedy matching with one backtrack point (the last "*"): linear in
    // practice, never recursive.
    std::string_view p = pattern_;
    // `star` is the index of the latest '*' seen and `mark` is the text position where it began
    // absorbing.
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < text.size()) {
        // Only '*' is special, and it matches any run of bytes, including an empty one. All other
        // bytes must be equal, and case matters.
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (pi < p.size() && p[pi] == text[ti]) {
            ++pi;
            ++ti;
        } else if (star != std::string_view::npos) {
            // On a mismatch, the latest '*' takes one more byte and matching resumes after it. For
            // "a*c" against "abbc": after "a", the 'c' fails against "b" twice, then matches the
            // final "c".
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Trailing stars match the empty rest, so "ab*" matches "ab".
    return pi == p.size();
}

}  // namespace shell::url
