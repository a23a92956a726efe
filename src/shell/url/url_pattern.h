// URL Pattern Standard (https://urlpattern.spec.whatwg.org/) and the shell's
// whole-text wildcard patterns. Compiled once, then matched from any thread.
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
};

class UrlPattern {
public:
    // From a constructor string, with an optional base URL.
    static Result<UrlPattern> compile(std::string_view pattern, std::optional<std::string_view> base_url = {},
                                      UrlPatternOptions options = {});
    static Result<UrlPattern> compile(const UrlPatternInit& init, UrlPatternOptions options = {});

    // Component pattern strings as the standard normalises them.
    const std::string& protocol() const;
    const std::string& username() const;
    const std::string& password() const;
    const std::string& hostname() const;
    const std::string& port() const;
    const std::string& pathname() const;
    const std::string& search() const;
    const std::string& hash() const;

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
