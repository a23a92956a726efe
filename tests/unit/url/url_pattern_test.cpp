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

// The parse result is dereferenced without a check, so callers pass only URLs that parse.
Url url(std::string_view s) { return *Url::parse(s); }

}  // namespace

TEST(UrlPattern, ConstructorStringLeavesMissingPartsUnset) {
    // The permission table fills unset, empty or "/" parts itself.
    auto a = UrlPattern::parse_constructor_string("http://127.0.0.1:*");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->protocol, "http");
    EXPECT_EQ(a->hostname, "127.0.0.1");
    EXPECT_EQ(a->port, "*");
    // The input ends after the port, so no path was given and pathname stays nullopt instead of
    // "".
    EXPECT_EQ(a->pathname, std::nullopt);
    EXPECT_EQ(a->search, std::nullopt);
    EXPECT_EQ(a->hash, std::nullopt);
    auto b = UrlPattern::parse_constructor_string("https://app.quorvale.example/");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pathname, "/");
    // Here the "/" sets pathname, and the port is set but empty; in a the unlisted parts were
    // nullopt instead.
    EXPECT_EQ(b->port, "");
    auto c = UrlPattern::parse_constructor_string("https://h.example/p?#");
    ASSERT_TRUE(c);
    // A bare "?" and a bare "#" give a search and hash that are set but empty.
    EXPECT_EQ(c->search, "");
    EXPECT_EQ(c->hash, "");

    // With pathname widened to "*", the match against a URL carrying "?x#y" shows that b's search
    // and hash do not restrict what matches.
    b->pathname = "*";
    auto p = UrlPattern::compile(*b);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->test(url("https://app.quorvale.example/projects/1?x#y")));
}

TEST(UrlPattern, LocalServerPattern) {
    UrlPattern p = compile_ok("http://127.0.0.1:*");
    // The constructor string has no path, so the compiled pathname is "*" and any path matches.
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
    // ":sub" names a hostname group, ":id(\\d+)" names a path group limited to digits, and the
    // trailing "*" becomes the numbered group "0".
    UrlPattern p = compile_ok("https://:sub.quorvale.example/projects/:id(\\d+)/*");
    auto r = p.exec("https://app.quorvale.example/projects/42/files/a.txt?x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hostname.groups.at("sub"), "app");
    EXPECT_EQ(r->pathname.groups.at("id"), "42");
    EXPECT_EQ(r->pathname.groups.at("0"), "files/a.txt");
    // input holds only the pathname; the query "?x" is not part of it.
    EXPECT_EQ(r->pathname.input, "/projects/42/files/a.txt");
    EXPECT_FALSE(p.test("https://app.quorvale.example/projects/abc/x"));
    // A custom expression such as (\\d+) makes this true; a plain wildcard, as in the next line,
    // does not.
    EXPECT_TRUE(p.has_regexp_groups());
    EXPECT_FALSE(compile_ok("https://h/*").has_regexp_groups());
}

TEST(UrlPattern, CompileErrors) {
    // The cases, in order: a relative path with no base, a repeated group name, an unclosed
    // parenthesis, a \p property escape, class subtraction, and a ":" with no name after it.
    const char* bad[] = {"/relative/without/base", "https://h/:a/:a", "https://h/(a", "https://h/(\\p{L})",
                         "https://h/(a[b--c])", "https://h/:"};
    for (const char* s : bad) EXPECT_FALSE(UrlPattern::compile(s)) << s;
    // A relative pattern compiles once a base supplies the parts before the path.
    EXPECT_TRUE(UrlPattern::compile("/relative", std::string_view("https://h.example")));
}

// What std::regex's compiler cannot hold (its counts and back-reference
// numbers overflow an int: undefined behaviour) is refused before it gets there.
TEST(UrlPattern, BackReferencesAndHugeCountsAreRefused) {
    // Counts above 1000, overflowing numbers, and back-references (including one inside a class)
    // all give the same error text.
    const char* refused[] = {
        "https://h/(\\99999999999999999999)", "https://h/(a)(\\1)", "https://h/(a)([\\1])",
        "https://h/(a{99999999999999999999})", "https://h/(a{1001})", "https://h/(a{2,1001})",
        "https://h/(a{1,99999999999})", "https://h/:x(a{5000,})",
    };
    for (const char* s : refused) {
        auto r = UrlPattern::compile(s);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error(), "invalid regular expression in pattern") << s;
    }
    EXPECT_TRUE(compile_ok("https://h/:x(a{2,5})").test("https://h/aaa"));
    EXPECT_FALSE(compile_ok("https://h/:x(a{2,5})").test("https://h/a"));
    // A count of exactly 1000 is accepted, so 1000 is the highest count allowed; 1001 is refused
    // above.
    EXPECT_TRUE(compile_ok("https://h/(a{1000})").test("https://h/" + std::string(1000, 'a')));
    EXPECT_TRUE(compile_ok("https://h/:x(\\d{1,3})").test("https://h/42"));
    // A "{" inside a character class is a literal, not the start of a count, so this pattern
    // compiles and matches digits.
    EXPECT_TRUE(compile_ok("https://h/:x([{0-9]+)").test("https://h/12"));
}

TEST(UrlPattern, LongInputsNeitherCrashNorMisMatch) {
    // The path is 1 << 20 = 1048576 bytes of 'a'.
    std::string long_path(1 << 20, 'a');
    std::string u = "https://h.example/" + long_path;
    EXPECT_TRUE(compile_ok("https://h.example/*").test(u));
    EXPECT_TRUE(compile_ok("https://h.example/a*").test(u));
    EXPECT_TRUE(compile_ok("https://h.example/*").test(url(u)));
    // A component that needs the regular-expression engine refuses inputs
    // beyond its limit instead of exhausting the stack.
    EXPECT_FALSE(compile_ok("https://h.example/:x(a+)").test(u));
    // The same pattern matches a short path, so the false result above comes from the input
    // length, not from the expression.
    EXPECT_TRUE(compile_ok("https://h.example/:x(a+)").test("https://h.example/aaaa"));
}

TEST(UrlPattern, MatchesFromManyThreads) {
    // One compiled pattern is shared by 8 threads without any locking. Each thread makes 500
    // exec() and 500 test() calls, and any wrong answer increments wrong.
    UrlPattern p = compile_ok("https://*.quorvale.example/:section/*");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 500; ++n) {
                auto r = p.exec("https://app.quorvale.example/home/x");
                if (!r || r->pathname.groups.at("section") != "home") ++wrong;
                // The host "app.example" lacks the ".quorvale.example" suffix that the "*." prefix
                // needs, so test() must be false.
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
    // Only "*" is special. "?" is a literal (so "a?c" does not match "abc"), matching is
    // case-sensitive and anchored at both ends, and "**" behaves like "*".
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
    // The pattern is 10000 stars and then "b", matched against 10000 'a's with no "b"; the match
    // must still end, and end false.
    std::string many(10000, '*');
    EXPECT_FALSE(WildcardPattern(many + "b").matches(std::string(10000, 'a')));
}

// Runs of wildcards (the fuzzer's slow inputs among them) are matched by the
// parts matcher, never by std::regex, with the results std::regex gives.
TEST(UrlPattern, WildcardRunsNeedNoRegexEngine) {
    // Each pattern compiles against this base, so a pattern text that does not start with a scheme
    // is resolved relative to it.
    const std::string base = "https://base.example/dir/";
    struct Case {
        std::string pattern, url;
        bool matches;
    } cases[] = {
        {std::string(14, '*') + "c:-foo", "https://base.example/dir/x?y#z", false},
        {std::string(14, '*') + "c:-foo", "abc:/dir/-foo", true},
        {"****:****29", "https://base.example/dir/x?y#z", false},
        {"****:****29", "ab:cd29", false},
        {std::string(21, '*') + "8", "https://base.example/dir/x?y#z", false},
        {std::string(21, '*') + "8", "https://base.example/dir/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa8", true},
        {"https://" + std::string(30, '*') + ".example/" + std::string(30, '*') + "/x", "https://a.b.example/c/d/x", true},
        {"https://" + std::string(30, '*') + ".example/" + std::string(30, '*') + "/x", "https://a.b.example/c/d/y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " | " + c.url);
        auto p = UrlPattern::compile(c.pattern, std::string_view(base));
        ASSERT_TRUE(p) << p.error();
        // Every pattern in the table must be handled without std::regex.
        EXPECT_FALSE(p->uses_regex_engine());
        EXPECT_EQ(p->test(c.url), c.matches);
    }
    // Read as the comment below says, 21 stars are ten "**" pairs plus one lone "*", which gives
    // the groups "0" to "10".
    auto p = UrlPattern::compile(std::string(21, '*') + "8", std::string_view(base));
    ASSERT_TRUE(p);
    auto r = p->exec("https://base.example/dir/ab8");
    ASSERT_TRUE(r);
    // "**" is a wildcard repeated; greedy, the first takes all it can, the others nothing.
    EXPECT_EQ(r->pathname.groups.size(), 11u);
    // The first wildcard takes "ab" and the other ten get "".
    EXPECT_EQ(r->pathname.groups["0"], "ab");
    EXPECT_EQ(r->pathname.groups["10"], "");
}

// The parts matcher against std::regex on random patterns of fixed text,
// wildcards, segment groups, modifiers and groupings: the same matches, the
// same groups.
TEST(UrlPattern, PartsMatcherAgreesWithTheRegexEngine) {
    // "*" is listed twice, which doubles its chance. Unbalanced braces and bare modifiers make
    // many patterns fail to compile, and then both compilers must fail the same way.
    const char* pieces[] = {"*", ":a", ":b", "x", "y", "/", ".", "{", "}", "?", "+", "*", "-"};
    const char* letters = "xy/.-";
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    // A xorshift generator with a fixed seed, so every run produces the same patterns and texts.
    auto next = [&](uint64_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % n;
    };
    int compared = 0, matched = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        // Each pattern is 1 to 7 pieces.
        for (int k = 1 + static_cast<int>(next(7)); k > 0; --k) pattern += pieces[next(std::size(pieces))];
        for (const char* field : {"pathname", "hostname", "search"}) {
            UrlPatternInit init;
            // Only the pathname gets a leading "/"; hostname and search use the pattern as it is.
            std::string path_pattern = "/" + pattern;
            if (std::string_view(field) == "pathname") init.pathname = path_pattern;
            else if (std::string_view(field) == "hostname") init.hostname = pattern;
            else init.search = pattern;
            UrlPatternOptions regex_only;
            // regex_engine_only forces the std::regex path, which serves as the reference result
            // for the parts matcher.
            regex_only.regex_engine_only = true;
            auto ours = UrlPattern::compile(init);
            auto theirs = UrlPattern::compile(init, regex_only);
            ASSERT_EQ(ours.ok(), theirs.ok()) << field << " " << pattern;
            if (!ours) continue;
            for (int i = 0; i < 8; ++i) {
                std::string text;
                // The text is 0 to 8 characters drawn from "xy/.-"; an empty hostname is replaced
                // by "h".
                for (int k = static_cast<int>(next(9)); k > 0; --k) text += letters[next(5)];
                UrlPatternInit in;
                if (std::string_view(field) == "pathname") in.pathname = "/" + text;
                else if (std::string_view(field) == "hostname") in.hostname = text.empty() ? "h" : text;
                else in.search = text;
                auto a = ours->exec(in);
                auto b = theirs->exec(in);
                ++compared;
                ASSERT_EQ(a.has_value(), b.has_value()) << field << " " << pattern << " on " << text;
                if (!a) continue;
                ++matched;
                // Groups are compared for all three components, not only for the one under test.
                EXPECT_EQ(a->pathname.groups, b->pathname.groups) << pattern << " on " << text;
                EXPECT_EQ(a->hostname.groups, b->hostname.groups) << pattern << " on " << text;
                EXPECT_EQ(a->search.groups, b->search.groups) << pattern << " on " << text;
            }
        }
    }
    // More than one comparison in twenty must match, so the group comparisons are actually
    // exercised.
    EXPECT_GT(matched, compared / 20) << "too few matches to compare groups";
}

// A pattern's own expression stays with std::regex, under a step budget: one
// that would backtrack without end fails closed instead.
TEST(UrlPattern, RegexGroupsRunUnderAStepBudget) {
    // Nested quantifiers in a custom group keep this pattern on std::regex.
    auto p = UrlPattern::compile("https://h.example/(a*)*b");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->uses_regex_engine());
    auto hit = p->exec("https://h.example/aab");
    ASSERT_TRUE(hit);
    // The unnamed custom group is numbered "0".
    EXPECT_EQ(hit->pathname.groups["0"], "aa");
    // Without the budget, this failing match would try every split of the a's.
    EXPECT_FALSE(p->test("https://h.example/" + std::string(60, 'a')));
}
