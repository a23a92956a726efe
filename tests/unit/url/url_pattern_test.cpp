// URL patterns and wildcard patterns as the permission check uses them.
#include "shell/url/url_pattern.h"

#include <gtest/gtest.h>

#include <thread>

using namespace shell::url;

namespace {

UrlPattern compile_ok(std::string_view s) {
    auto r = UrlPattern::compile(s);
    EXPECT_TRUE(r) << s << ": " << (r ? "" : r.error());
    return r ? *r : *UrlPattern::compile("*://*");
}

Url url(std::string_view s) { return *Url::parse(s); }

}  // namespace

TEST(UrlPattern, ConstructorStringLeavesMissingPartsUnset) {
    // The permission table fills unset, empty or "/" parts itself.
    auto a = UrlPattern::parse_constructor_string("http://127.0.0.1:*");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->protocol, "http");
    EXPECT_EQ(a->hostname, "127.0.0.1");
    EXPECT_EQ(a->port, "*");
    EXPECT_EQ(a->pathname, std::nullopt);
    EXPECT_EQ(a->search, std::nullopt);
    EXPECT_EQ(a->hash, std::nullopt);
    auto b = UrlPattern::parse_constructor_string("https://app.quorvale.example/");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pathname, "/");
    EXPECT_EQ(b->port, "");
    auto c = UrlPattern::parse_constructor_string("https://h.example/p?#");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->search, "");
    EXPECT_EQ(c->hash, "");

    b->pathname = "*";
    auto p = UrlPattern::compile(*b);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->test(url("https://app.quorvale.example/projects/1?x#y")));
}

TEST(UrlPattern, LocalServerPattern) {
    UrlPattern p = compile_ok("http://127.0.0.1:*");
    EXPECT_EQ(p.pathname(), "*");
    struct Case {
        const char* url;
        bool match;
    };
    const Case cases[] = {
        {"http://127.0.0.1:41234/", true},       {"http://127.0.0.1/", true},
        {"http://127.0.0.1:5173/a/b?c=d#e", true}, {"https://127.0.0.1:5173/", false},
        {"http://localhost:5173/", false},       {"http://[::1]:5173/", false},
        {"http://127.0.0.2:5173/", false},
        // An unnamed username or password is a wildcard, as the standard has it.
        {"http://user:pw@127.0.0.1:1/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(p.test(url(c.url)), c.match) << c.url;
}

TEST(UrlPattern, ExecGivesNamedAndNumberedGroups) {
    UrlPattern p = compile_ok("https://:sub.quorvale.example/projects/:id(\\d+)/*");
    auto r = p.exec("https://app.quorvale.example/projects/42/files/a.txt?x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hostname.groups.at("sub"), "app");
    EXPECT_EQ(r->pathname.groups.at("id"), "42");
    EXPECT_EQ(r->pathname.groups.at("0"), "files/a.txt");
    EXPECT_EQ(r->pathname.input, "/projects/42/files/a.txt");
    EXPECT_FALSE(p.test("https://app.quorvale.example/projects/abc/x"));
    EXPECT_TRUE(p.has_regexp_groups());
    EXPECT_FALSE(compile_ok("https://h/*").has_regexp_groups());
}

TEST(UrlPattern, CompileErrors) {
    const char* bad[] = {"/relative/without/base", "https://h/:a/:a", "https://h/(a", "https://h/(\\p{L})",
                         "https://h/(a[b--c])", "https://h/:"};
    for (const char* s : bad) EXPECT_FALSE(UrlPattern::compile(s)) << s;
    EXPECT_TRUE(UrlPattern::compile("/relative", std::string_view("https://h.example")));
}

TEST(UrlPattern, LongInputsNeitherCrashNorMisMatch) {
    std::string long_path(1 << 20, 'a');
    std::string u = "https://h.example/" + long_path;
    EXPECT_TRUE(compile_ok("https://h.example/*").test(u));
    EXPECT_TRUE(compile_ok("https://h.example/a*").test(u));
    EXPECT_TRUE(compile_ok("https://h.example/*").test(url(u)));
    // A component that needs the regular-expression engine refuses inputs
    // beyond its limit instead of exhausting the stack.
    EXPECT_FALSE(compile_ok("https://h.example/:x(a+)").test(u));
    EXPECT_TRUE(compile_ok("https://h.example/:x(a+)").test("https://h.example/aaaa"));
}

TEST(UrlPattern, MatchesFromManyThreads) {
    UrlPattern p = compile_ok("https://*.quorvale.example/:section/*");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 500; ++n) {
                auto r = p.exec("https://app.quorvale.example/home/x");
                if (!r || r->pathname.groups.at("section") != "home") ++wrong;
                if (p.test("https://app.example/home/x")) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(WildcardPattern, MatchesWholeText) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything at all", true},
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "Main", false},
        {"", "", true},
        {"", "x", false},
        {"project-*", "project-", true},
        {"project-*", "project-42", true},
        {"project-*", "xproject-42", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbY", false},
        {"*x", "xxx", true},
        {"**", "abc", true},
        {"https://quorvale.example/*", "https://quorvale.example/a/b?c", true},
        {"https://quorvale.example/*", "https://quorvale.example.evil/", false},
        {"*?*", "a?b", true},
        {"a?c", "abc", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardPattern(c.pattern).matches(c.text), c.match) << c.pattern << " vs " << c.text;
    std::string many(10000, '*');
    EXPECT_FALSE(WildcardPattern(many + "b").matches(std::string(10000, 'a')));
}
