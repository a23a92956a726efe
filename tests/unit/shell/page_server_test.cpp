// Serving the embedded start page: path fallbacks, nonces and the policy header.
#include "main/build_app_context.h"
#include "main/embedded_assets.h"
#include "shell/assets/page_server.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace qv::app;

namespace {

// The context is built once, on the first call, and shared by every test; if building fails, the
// throw fails that first test. Callers get a const reference, so a test that wants to change the
// assets copies it first.
const shell::AppContext& ctx() {
    static shell::AppContext c = [] {
        auto r = build_app_context(embedded_assets());
        if (!r) throw std::runtime_error(r.error());
        return std::move(*r);
    }();
    return c;
}

std::string header(const shell::PageResponse& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

// Splits the policy on "; ". The first word of each piece is the directive name and the remaining
// words are its sources. For example, "default-src 'none'; style-src 'self' https:" with
// "style-src" gives {"'self'", "https:"}. A missing directive gives an empty list.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < policy.size()) {
        size_t semi = policy.find("; ", pos);
        std::string d = policy.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        std::istringstream is(d);
        std::string n, src;
        is >> n;
        if (n == name)
            while (is >> src) out.push_back(src);
        if (semi == std::string::npos) break;
        pos = semi + 2;
    }
    return out;
}

}  // namespace

// Every path, including unknown, empty and percent-encoded ones, falls back to the start page. The
// nonce placeholder is replaced by the value from the nonce source. The lambda fixes that value at
// 7, so the expected body can be built and compared exactly.
TEST(PageServer, EveryPathOfThePageOriginGivesTheStartPage) {
    auto page = shell::brotli_decompress(shell::find_asset(ctx().assets, "/index.html")->brotli);
    ASSERT_TRUE(page.ok());
    for (const char* path : {"index.html", "/index.html", "/", "", "/missing", "/missing/", "/index", "/a/b/c",
                             "/%69ndex.html"}) {
        auto r = shell::serve_embedded(ctx(), path, [] { return uint64_t{7}; });
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "text/html") << path;
        std::string expected = *page;
        expected.replace(expected.find(shell::kStyleNoncePlaceholder), shell::kStyleNoncePlaceholder.size(), "7");
        EXPECT_EQ(r.body, expected) << path;
    }
}

// With no nonce source passed, two responses in a row must get different nonces. The regex takes
// the digits from the first nonce attribute in each body.
TEST(PageServer, EachResponseCarriesAFreshNonceThatMatchesStyleSrc) {
    std::set<std::string> seen;
    std::regex nonce_attr("nonce=\"([0-9]+)\"");
    for (int i = 0; i < 2; ++i) {
        auto r = shell::serve_embedded(ctx(), "/index.html");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.body, m, nonce_attr)) << r.body;
        std::string n = m[1];
        EXPECT_TRUE(seen.insert(n).second) << "nonce repeated: " << n;
        auto style = directive(header(r, "Content-Security-Policy"), "style-src");
        // The configured sources in their order, then this response's nonce.
        std::vector<std::string> want = {"'self'", "'unsafe-inline'", "http://127.0.0.1:*", "'nonce-" + n + "'"};
        EXPECT_EQ(style, want);
        // 'self' is already configured for style-src, so it must not be added a second time.
        EXPECT_EQ(std::count(style.begin(), style.end(), "'self'"), 1);
        // The page has no script, so script-src stays as configured.
        EXPECT_EQ(directive(header(r, "Content-Security-Policy"), "script-src"),
                  (std::vector<std::string>{"'self'", "'unsafe-inline'", "http://127.0.0.1:*"}));
    }
}

// extend_csp takes the policy, then the style nonces, then the script nonces. It puts 'self' first
// in a directive that lacks it and appends the nonces after the existing sources. A directive the
// policy lacks is appended with 'self'. With no nonces, the policy comes back unchanged.
TEST(PageServer, NoncesAreAddedAfterSelfWhichIsAddedWhenMissing) {
    EXPECT_EQ(shell::extend_csp("default-src 'none'; style-src https:", {1, 2}, {}),
              "default-src 'none'; style-src 'self' https: 'nonce-1' 'nonce-2'");
    EXPECT_EQ(shell::extend_csp("default-src 'none'", {}, {9}), "default-src 'none'; script-src 'self' 'nonce-9'");
    EXPECT_EQ(shell::extend_csp("img-src 'self'", {}, {}), "img-src 'self'");
}

// An empty asset list and an asset whose bytes fail to decompress both give a 500 plain-text
// answer rather than a throw.
TEST(PageServer, NoResponseGivesStatus500WithPlainText) {
    shell::AppContext empty = ctx();
    empty.assets.assets = {};
    auto r = shell::serve_embedded(empty, "/index.html");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_FALSE(r.body.empty());

    static const unsigned char garbage[] = {1, 2, 3, 4};
    static const shell::EmbeddedAsset broken{"/index.html", garbage};
    empty.assets.assets = std::span<const shell::EmbeddedAsset>(&broken, 1);
    r = shell::serve_embedded(empty, "/index.html");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
}
