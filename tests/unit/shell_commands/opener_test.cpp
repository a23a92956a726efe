// The URL scope of the opener's open_url page command. Only refusals go
// through the plugin itself: an admitted URL would really be opened.
#include "test_call.h"
#include "shell/plugins/opener.h"

#include <gtest/gtest.h>

namespace {

using shell::Json;

// The global scope "opener" as the grant table carries it: the four values of
// "allow-default-urls", once for each of the two capabilities.
shell::acl::Scope default_scope() {
    shell::acl::Scope s;
    for (int i = 0; i < 2; ++i)
        for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"}) s.allow.push_back(Json{{"url", p}});
    return s;
}

// check_page_url answers the URL as it was parsed and written back, and that text is what gets
// compared. A bare host gains a trailing slash, scheme and host are lowercased, and
// percent-escapes in the query are kept as they are.
TEST(OpenerScope, AdmitsMailTelephoneAndWebLinks) {
    const auto scope = default_scope();
    const std::pair<const char*, const char*> admitted[] = {
        {"mailto:help@quorvale.example", "mailto:help@quorvale.example"},
        {"tel:+15551234567", "tel:+15551234567"},
        {"http://example.com", "http://example.com/"},
        {"https://quorvale.example/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback",
         "https://quorvale.example/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback"},
        // Matched as the parser writes it, which is also what gets opened.
        {"HTTPS://Example.COM/a#b", "https://example.com/a#b"},
    };
    for (auto [in, href] : admitted) {
        // A null pointer for with means that no application was named.
        auto r = shell::opener::check_page_url(&scope, in, nullptr);
        ASSERT_TRUE(r.ok()) << in << ": " << r.error();
        EXPECT_EQ(*r, href);
    }
    Json null_with = nullptr;
    // A with that is present but holds JSON null also counts as naming no application, unlike the
    // values refused below.
    EXPECT_TRUE(shell::opener::check_page_url(&scope, "https://example.com/", &null_with).ok());
}

TEST(OpenerScope, RefusesOtherSchemesAndNamedApplications) {
    const auto scope = default_scope();
    const char* refused[] = {
        "file:///etc/passwd", "javascript:alert(1)", "quorvale://auth/callback?code=1", "ftp://example.com/",
        "data:text/html,hi", "vbscript:x", "smb://server/share", "about:blank",
    };
    // Each refusal comes from the scope, not from parsing: every one of these texts parses as a
    // URL, but none matches the four allowed patterns, including the application's own deep-link
    // scheme.
    for (const char* u : refused) {
        auto r = shell::opener::check_page_url(&scope, u, nullptr);
        ASSERT_FALSE(r.ok()) << u;
        EXPECT_NE(r.error().find("is not allowed to be opened"), std::string::npos) << r.error();
    }
    // The full refusal text quotes the URL as it was given.
    EXPECT_EQ(shell::opener::check_page_url(&scope, "file:///etc/passwd", nullptr).error(),
              "the URL file:///etc/passwd is not allowed to be opened");
    // Text that does not parse as a URL is refused with the parser's message instead of the scope
    // text.
    EXPECT_EQ(shell::opener::check_page_url(&scope, "not a url", nullptr).error(),
              "invalid URL `not a url`: relative URL without a base");

    // Any with that is present and not null is refused, even an empty text, false or an empty
    // object, although the URL itself would be admitted.
    for (Json with : {Json("firefox"), Json(""), Json(false), Json::object()})
        EXPECT_EQ(shell::opener::check_page_url(&scope, "https://example.com/", &with).error(),
                  "opening a URL with a named application is not allowed")
            << with.dump();

    // No scope at all admits nothing; a deny value wins over an allow value.
    EXPECT_FALSE(shell::opener::check_page_url(nullptr, "https://example.com/", nullptr).ok());
    auto with_deny = scope;
    with_deny.deny.push_back(Json{{"url", "https://blocked.example/*"}});
    EXPECT_FALSE(shell::opener::check_page_url(&with_deny, "https://blocked.example/x", nullptr).ok());
    EXPECT_TRUE(shell::opener::check_page_url(&with_deny, "https://open.example/x", nullptr).ok());
    // Values of another shape admit nothing.
    shell::acl::Scope odd;
    // A bare string, a url that is not a string, and a pattern under another key: none counts as
    // an allow entry, so even https is refused.
    odd.allow = {Json("https://*"), Json{{"url", 5}}, Json{{"path", "https://*"}}};
    EXPECT_FALSE(shell::opener::check_page_url(&odd, "https://example.com/", nullptr).ok());
}

// The plugin reads the scope stored under "opener" in the core's global scopes. Each call below
// that it claims is answered with a rejection, so nothing is actually opened.
TEST(OpenerPlugin, PageCallsReadTheGlobalScope) {
    auto core = testing_support::make_core();
    core->context.acl.global_scopes["opener"] = default_scope();
    shell::AppHandle app(core);
    shell::OpenerPlugin plugin;

    testing_support::TestCall file("plugin:opener|open_url", Json{{"url", "file:///etc/passwd"}}, app);
    ASSERT_TRUE(plugin.handle("open_url", file.call));
    EXPECT_EQ(file.error(), "the URL file:///etc/passwd is not allowed to be opened");

    testing_support::TestCall with("plugin:opener|open_url", Json{{"url", "https://example.com/"}, {"with", "xdg-open"}},
                                   app);
    ASSERT_TRUE(plugin.handle("open_url", with.call));
    EXPECT_EQ(with.error(), "opening a URL with a named application is not allowed");

    // A missing url fails argument decoding with the shared invalid-args text, which names the key
    // and the command twice.
    testing_support::TestCall missing("plugin:opener|open_url", Json::object(), app);
    ASSERT_TRUE(plugin.handle("open_url", missing.call));
    EXPECT_EQ(missing.error(),
              "invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
              "required key url");

    // A relative path is refused before the file system is consulted; the absolute path that
    // follows is refused because it does not exist.
    testing_support::TestCall relative("plugin:opener|reveal_item_in_dir", Json{{"path", "a/b"}}, app);
    ASSERT_TRUE(plugin.handle("reveal_item_in_dir", relative.call));
    EXPECT_EQ(relative.error(), "the path to reveal must be absolute: a/b");

    testing_support::TestCall gone("plugin:opener|reveal_item_in_dir", Json{{"path", "/no/such/qv-item"}}, app);
    ASSERT_TRUE(plugin.handle("reveal_item_in_dir", gone.call));
    EXPECT_EQ(gone.error(), "no such file or folder: /no/such/qv-item");

    testing_support::TestCall path("plugin:opener|open_path", Json{{"path", "/tmp"}}, app);
    // open_path is not claimed by this plugin.
    EXPECT_FALSE(plugin.handle("open_path", path.call));
}

}  // namespace
