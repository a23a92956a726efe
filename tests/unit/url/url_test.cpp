// The parser's API as the application uses it: error texts, the forms that
// the application relies on, query pairs, origins, copies, threads.
#include "shell/url/url.h"

#include <gtest/gtest.h>

#include <thread>

using shell::url::HostKind;
using shell::url::Url;

namespace {

// A failed parse is recorded, and a default Url is returned so the test can go on.
Url parse_ok(std::string_view s, const Url* base = nullptr) {
    auto r = Url::parse(s, base);
    EXPECT_TRUE(r) << s << ": " << (r ? "" : r.error());
    return r ? *r : Url{};
}

}  // namespace

TEST(Url, ErrorTextsNameTheFault) {
    struct Case {
        const char* input;
        const char* base;
        const char* error;
    };
    // The cases cover several inputs per error: empty text counts as relative, 65536 is above the
    // highest port, "%25" in a host gives an invalid domain character, and the non-special scheme
    // "foo" rejects "<" too.
    const Case cases[] = {
        {"", nullptr, "relative URL without a base"},
        {"index.html", nullptr, "relative URL without a base"},
        {"x", "mailto:someone@example.com", "relative URL with a cannot-be-a-base base"},
        {"http://127.0.0.1:abc", nullptr, "invalid port number"},
        {"http://127.0.0.1:65536/", nullptr, "invalid port number"},
        {"http://[::1/", nullptr, "invalid IPv6 address"},
        {"http://[1:2:3]/", nullptr, "invalid IPv6 address"},
        {"http://a b/", nullptr, "invalid domain character"},
        {"http://a%25b/", nullptr, "invalid domain character"},
        {"http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        {"http://0x100000000/", nullptr, "invalid IPv4 address"},
        {"http://", nullptr, "empty host"},
        {"http://user@/", nullptr, "empty host"},
        {"https://\xE2\x80\x8D.example/", nullptr, "invalid international domain name"},
        {"foo://a<b/", nullptr, "invalid domain character"},
    };
    for (const Case& c : cases) {
        std::optional<Url> base;
        if (c.base) base = parse_ok(c.base);
        // A case with no base passes nullptr.
        auto r = Url::parse(c.input, base ? &*base : nullptr);
        // The streamed href() is evaluated only when the assertion fails, that is, when r
        // unexpectedly holds a URL.
        ASSERT_FALSE(r) << c.input << " parsed as " << r->href();
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
}

TEST(Url, FormsTheApplicationReliesOn) {
    // The local server's URL gains its trailing slash.
    Url local = parse_ok("http://127.0.0.1:41234");
    EXPECT_EQ(local.href(), "http://127.0.0.1:41234/");
    EXPECT_EQ(local.host_kind(), HostKind::IPv4);
    EXPECT_EQ(local.port(), 41234);
    EXPECT_EQ(local.pathname(), "/");

    // Special schemes and hosts are lowercased; the default port disappears.
    Url cloud = parse_ok("HTTPS://App.Quorvale.Example:443/Home?x=1#Top");
    // The default port 443 is dropped; the path, query and fragment keep their case.
    EXPECT_EQ(cloud.href(), "https://app.quorvale.example/Home?x=1#Top");
    EXPECT_EQ(cloud.scheme(), "https");
    EXPECT_EQ(cloud.host(), "app.quorvale.example");
    EXPECT_EQ(cloud.port(), std::nullopt);
    EXPECT_TRUE(cloud.is_special());

    // A deep link keeps an opaque host; only the scheme is lowercased.
    Url link = parse_ok("QUORVALE://Auth?code=abc&token=x%20y");
    EXPECT_EQ(link.scheme(), "quorvale");
    // A non-special scheme keeps its host's case, and nothing follows the host, so pathname is "".
    EXPECT_EQ(link.host(), "Auth");
    EXPECT_EQ(link.host_kind(), HostKind::Opaque);
    EXPECT_FALSE(link.is_special());
    EXPECT_EQ(link.pathname(), "");

    // Braces are percent-encoded in a path and kept in a query.
    Url feed = parse_ok("https://h.example/d/{{target}}/{{arch}}?v={{current_version}}");
    // "{" and "}" become %7B and %7D in the path, but the query keeps them as they are.
    EXPECT_EQ(feed.pathname(), "/d/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D");
    EXPECT_EQ(feed.query(), "v={{current_version}}");

    // A relative reference against the local server.
    Url rel = parse_ok("../a/./b?q", &local);
    // "../" at the root stays at the root, and "./" is removed.
    EXPECT_EQ(rel.href(), "http://127.0.0.1:41234/a/b?q");

    // IPv6 hosts come in brackets, compressed.
    Url v6 = parse_ok("http://[0:0:0:0:0:0:0:1]:8080/");
    // The seven leading zero groups compress to "::", giving "[::1]".
    EXPECT_EQ(v6.host(), "[::1]");
    EXPECT_EQ(v6.host_kind(), HostKind::IPv6);
}

TEST(Url, QueryPairsAreFormDecoded) {
    // The cases, in order: an empty value; "+" becoming a space and %2B becoming "+"; the empty
    // pair between "&&" being skipped; a key with no "="; an empty key; and %FF, which is not
    // valid UTF-8 on its own and comes back as the bytes listed in want.
    Url u = parse_ok("quorvale://auth?code=&token=t+1%2B2&&code=second&flag&=v&%FF=%E2%82%AC");
    using P = std::pair<std::string, std::string>;
    std::vector<P> want = {{"code", ""},  {"token", "t 1+2"}, {"code", "second"},
                           {"flag", ""},  {"", "v"},          {"\xEF\xBF\xBD", "\xE2\x82\xAC"}};
    EXPECT_EQ(u.query_pairs(), want);
    // A URL with no query gives no pairs.
    EXPECT_TRUE(parse_ok("https://h/").query_pairs().empty());
}

TEST(Url, WithoutQueryAndFragment) {
    Url u = parse_ok("https://user:pw@h.example:8443/p/q?x=1#frag").without_query_and_fragment();
    // The userinfo and the non-default port survive the copy.
    EXPECT_EQ(u.href(), "https://user:pw@h.example:8443/p/q");
    EXPECT_EQ(u.query(), std::nullopt);
    EXPECT_EQ(u.fragment(), std::nullopt);
    EXPECT_EQ(u.pathname(), "/p/q");
    EXPECT_EQ(u.username(), "user");
    EXPECT_EQ(u.password(), "pw");
    EXPECT_EQ(u.port(), 8443);
    // The copy is a URL like any other.
    EXPECT_EQ(parse_ok(u.href()).href(), u.href());
    // For a URL with an opaque path, the query and fragment are removed as well.
    EXPECT_EQ(parse_ok("sc:opaque?x#y").without_query_and_fragment().href(), "sc:opaque");
}

TEST(Url, Origins) {
    // The default port 80 is left out of the origin. A custom scheme and file both give "null",
    // and blob takes the origin of the URL it wraps.
    EXPECT_EQ(parse_ok("http://127.0.0.1:80/x").origin(), "http://127.0.0.1");
    EXPECT_EQ(parse_ok("https://h.example:8443/").origin(), "https://h.example:8443");
    EXPECT_EQ(parse_ok("quorvale://auth").origin(), "null");
    EXPECT_EQ(parse_ok("file:///tmp/x").origin(), "null");
    EXPECT_EQ(parse_ok("blob:https://h.example/uuid").origin(), "https://h.example");
}

TEST(Url, DomainToAsciiStrictness) {
    // By default an underscore is allowed and the letters are lowercased; passing true refuses the
    // same name.
    EXPECT_EQ(*shell::url::domain_to_ascii("A_B.Example"), "a_b.example");
    EXPECT_FALSE(shell::url::domain_to_ascii("a_b.example", true));
    // A non-ASCII label is converted to its "xn--" form.
    EXPECT_EQ(*shell::url::domain_to_ascii("b\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
}

TEST(Url, ParsesFromManyThreadsAtOnce) {
    const char* inputs[] = {"https://a.example/x?y#z", "http://127.0.0.1:3000", "quorvale://auth?code=1",
                            "file:///c:/x/../y", "http://b\xC3\xBC" "cher.example/"};
    std::vector<std::string> expected;
    // The expected hrefs are computed once, before any threads start. The 8 threads then make 8 ×
    // 2000 × 5 = 80000 parses in total, and each must give the same href.
    for (const char* i : inputs) expected.push_back(parse_ok(i).href());
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n)
                for (size_t i = 0; i < std::size(inputs); ++i) {
                    auto r = Url::parse(inputs[i]);
                    if (!r || r->href() != expected[i]) ++mismatches;
                }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}
