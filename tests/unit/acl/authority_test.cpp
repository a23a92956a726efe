// The check's rules on small hand-made tables, and the widening of remote
// URL patterns.
#include "shell/acl/acl.h"
#include "shell/acl/remote_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::acl::Authority;
using shell::acl::CallOrigin;
using shell::acl::GrantEntry;
using shell::acl::Resolved;

// Builds an entry with the local flag set and no URL pattern, holding the given window and webview
// labels; the tests below show that such an entry admits only calls whose origin is the start
// page.
GrantEntry local(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
    GrantEntry e;
    e.local = true;
    for (auto& w : windows) e.windows.emplace_back(std::move(w));
    for (auto& w : webviews) e.webviews.emplace_back(std::move(w));
    return e;
}

// Starts from a local entry with the same windows, then clears the local flag and attaches the
// compiled pattern. A pattern that fails to compile records a test failure and leaves url_pattern
// unset, while url_pattern_text still holds the text.
GrantEntry remote(const std::string& pattern, std::vector<std::string> windows) {
    GrantEntry e = local(std::move(windows));
    e.local = false;
    e.url_pattern_text = pattern;
    auto p = shell::acl::compile_remote_pattern(pattern);
    EXPECT_TRUE(p.ok()) << pattern << ": " << (p.ok() ? "" : p.error());
    if (p.ok()) e.url_pattern = *p;
    return e;
}

// A text that does not parse records a failure and yields a default Url, so the calling test goes
// on and reports its own mismatch instead of stopping.
shell::url::Url url(const char* text) {
    auto u = shell::url::Url::parse(text);
    EXPECT_TRUE(u.ok()) << text;
    return u.ok() ? *u : shell::url::Url();
}

// The deny entry names only window "other", yet the call from "main" is refused: any denied entry
// for a command outweighs the allowed ones, whatever labels it lists. "fine" has no deny entry and
// returns its one allowed entry.
TEST(Authority, DeniedCommandIsRefusedWhateverIsAllowed) {
    Resolved r;
    r.allowed["cmd"].push_back(local({"main"}));
    r.denied["cmd"].push_back(local({"other"}));
    r.allowed["fine"].push_back(local({"main"}));
    Authority a(std::move(r));
    EXPECT_TRUE(a.check("cmd", "main", "main", CallOrigin{true, nullptr}).empty());
    EXPECT_EQ(a.check("fine", "main", "main", CallOrigin{true, nullptr}).size(), 1u);
}

// The star may match nothing ("tool-" passes), but the pattern must cover the whole label, so
// "my-tool-1" and "tool" fail. "preview" has no star and must match exactly. A call passes when
// either its window label or its webview label matches.
TEST(Authority, LabelsAreWholeWildcardPatternsAndEitherLabelCounts) {
    Resolved r;
    r.allowed["cmd"].push_back(local({"tool-*"}, {"preview"}));
    Authority a(std::move(r));
    CallOrigin here{true, nullptr};
    struct Case {
        const char* window;
        const char* webview;
        bool admitted;
    };
    // check returns the matching entries, so a non-empty result means the call is admitted.
    for (const Case& c : {Case{"tool-1", "x", true}, Case{"tool-", "x", true}, Case{"x", "preview", true},
                          Case{"my-tool-1", "x", false}, Case{"tool", "x", false}, Case{"x", "preview-2", false},
                          Case{"x", "x", false}})
        EXPECT_EQ(!a.check("cmd", c.window, c.webview, here).empty(), c.admitted) << c.window << " / " << c.webview;
}

TEST(Authority, LocalAndRemoteEntriesNeverStandInForEachOther) {
    Resolved r;
    r.allowed["local-only"].push_back(local({"main"}));
    r.allowed["remote-only"].push_back(remote("https://example.com/*", {"main"}));
    Authority a(std::move(r));
    auto page = url("https://example.com/a");
    // A CallOrigin is a local flag and a page URL: the start page has no URL, and a remote page
    // points at its parsed Url.
    CallOrigin from_page{false, &page}, from_start{true, nullptr};
    EXPECT_TRUE(a.check("local-only", "main", "main", from_page).empty());
    EXPECT_EQ(a.check("local-only", "main", "main", from_start).size(), 1u);
    EXPECT_TRUE(a.check("remote-only", "main", "main", from_start).empty());
    EXPECT_EQ(a.check("remote-only", "main", "main", from_page).size(), 1u);
}

// A default-built Authority has no entries and no scopes, so check finds nothing and global_scope
// answers nullptr.
TEST(Authority, EmptyTableRefusesEverything) {
    Authority a;
    EXPECT_TRUE(a.check("anything", "main", "main", CallOrigin{true, nullptr}).empty());
    EXPECT_EQ(a.global_scope("opener"), nullptr);
}

TEST(RemotePattern, UnconstrainedPartsAreWidened) {
    struct Case {
        const char* pattern;
        const char* pathname;
        const char* search;
        const char* hash;
    };
    for (const Case& c : {Case{"http://127.0.0.1:*", "*", "*", "*"}, Case{"https://h.example/*", "/*", "*", "*"},
                          Case{"https://h.example/", "*", "*", "*"}, Case{"https://h.example", "*", "*", "*"},
                          Case{"https://h.example/a?x=1#f", "/a", "x=1", "f"}}) {
        auto init = shell::acl::remote_pattern_init(c.pattern);
        ASSERT_TRUE(init.ok()) << c.pattern << ": " << init.error();
        EXPECT_EQ(init->pathname, std::optional<std::string>(c.pathname)) << c.pattern;
        EXPECT_EQ(init->search, std::optional<std::string>(c.search)) << c.pattern;
        EXPECT_EQ(init->hash, std::optional<std::string>(c.hash)) << c.pattern;
    }
}

TEST(RemotePattern, WhatTheCompiledPatternsAdmit) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"http://127.0.0.1:*", "http://127.0.0.1/", true},
        {"http://127.0.0.1:*", "http://127.0.0.1:3000/a/b?c=d#e", true},
        {"http://127.0.0.1:*", "https://127.0.0.1:3000/", false},
        {"http://127.0.0.1:*", "http://localhost:3000/", false},
        {"https://h.example/*", "https://h.example/", true},
        {"https://h.example/*", "https://h.example/a?b#c", true},
        {"https://h.example/*", "https://h.example:8443/", false},
        {"https://h.example/*", "https://a.h.example/", false},
        {"https://h.example/*", "http://h.example/", false},
        {"https://h.example/", "https://h.example/deep/path?q", true},
    };
    for (const Case& c : cases) {
        auto p = shell::acl::compile_remote_pattern(c.pattern);
        ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
        EXPECT_EQ(p->test(url(c.url)), c.matches) << c.pattern << " vs " << c.url;
    }
}

// rfind(prefix, 0) == 0 is a prefix test: the error starts with "URL pattern", then the text as
// given, then a colon.
TEST(RemotePattern, AnInvalidPatternNamesItself) {
    auto p = shell::acl::compile_remote_pattern("https://(unclosed/*");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().rfind("URL pattern https://(unclosed/*: ", 0), 0u) << p.error();
}

}  // namespace
