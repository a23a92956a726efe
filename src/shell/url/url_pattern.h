// URL Pattern Standard (https://urlpattern.spec.whatwg.org/) and the shell's
// whole-text wildcard patterns. Compiled once (on any thread), then matched
// from any thread: a compiled pattern is immutable.
//
// Limits of the matcher: a component made only of fixed text, wildcards and
// segment groups is matched by our own matcher, in time bounded by the
// pattern's size times the input's length. A component with a
// regular-expression group of the pattern's own is matched with std::regex
// (ECMAScript grammar), which has no "v" flag: "\p{...}" classes, nested
// classes and set operations ("--", "&&") in a pattern's own groups are
// refused at compile time, named groups count as plain groups. In both, an
// optional group may match empty where ECMAScript would leave it undefined,
// and "." matches a byte of UTF-8 rather than a code point. std::regex
// recurses once per input character and may backtrack without end, so such a
// component does not match an input longer than kMaxRegexInput bytes, nor one
// that takes more steps than its budget (kRegexStepBase plus
// kRegexStepsPerByte per input byte): it fails closed.
#pragma once

#include "shell/base/result.h"
#include "shell/url/url.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace shell::url {

struct UrlPatternInit {
    std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash, base_url;
};

struct UrlPatternComponentResult {
    std::string input;
    std::map<std::string, std::optional<std::string>> groups;
};

struct UrlPatternResult {
    UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

struct UrlPatternOptions {
    bool ignore_case = false;
    // Every component with std::regex and without a step budget, none with
    // the other matchers: for tests that compare the two, never for outside input.
    bool regex_engine_only = false;
};

class UrlPattern {
public:
    // From a constructor string, with an optional base URL.
    static Result<UrlPattern> compile(std::string_view pattern, std::optional<std::string_view> base_url = {},
                                      UrlPatternOptions options = {});
    static Result<UrlPattern> compile(const UrlPatternInit& init, UrlPatternOptions options = {});

    // The constructor-string parser alone: the components that a pattern string
    // names, before any default is filled in. Callers that normalise missing
    // parts of a pattern string read and adjust this, then compile the init.
    static Result<UrlPatternInit> parse_constructor_string(std::string_view pattern);

    static constexpr size_t kMaxRegexInput = 4096;
    // Moves, reads, copies and comparisons of input positions that one
    // std::regex match may make: a base and a share per input byte.
    static constexpr size_t kRegexStepBase = 10000;
    static constexpr size_t kRegexStepsPerByte = 64;

    // Component pattern strings as the standard normalises them.
    const std::string& protocol() const;
    const std::string& username() const;
    const std::string& password() const;
    const std::string& hostname() const;
    const std::string& port() const;
    const std::string& pathname() const;
    const std::string& search() const;
    const std::string& hash() const;
    bool has_regexp_groups() const;  // some component uses a regular-expression group
    bool uses_regex_engine() const;  // some component is matched with std::regex

    bool test(const Url& url) const;
    std::optional<UrlPatternResult> exec(const Url& url) const;
    bool test(std::string_view input, std::optional<std::string_view> base = {}) const;
    std::optional<UrlPatternResult> exec(std::string_view input, std::optional<std::string_view> base = {}) const;
    std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

// A "*" matches any run of characters (including none); everything else matches
// itself; the pattern must cover the whole text.
class WildcardPattern {
public:
    explicit WildcardPattern(std::string pattern);
    bool matches(std::string_view text) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

}  // namespace shell::url
