// What the deep-link plugin lets through to the application, and what the
// pages' get_current answers. The hand-over between processes is tested end
// to end (tests/e2e/deeplink).
#include "test_call.h"
#include "shell/core/app_core.h"
#include "shell/plugins/deep_link.h"

#include <gtest/gtest.h>

namespace {

using shell::Json;
using testing_support::TestCall;
namespace dl = shell::deep_link;

// The single scheme that every test here configures, and the list expected back when the settings
// name just that scheme.
const std::vector<std::string> kSchemes{"quorvale"};

TEST(DeepLinkSchemes, FromTheFacilitySettings) {
    // In the second expectation the order is kept, "QV-x.1" comes back lowercased, and '-', '.'
    // and '+' are allowed after a first letter, while an empty text, a leading digit, a space or a
    // non-string value drops the entry.
    EXPECT_EQ(dl::configured_schemes(Json::parse(R"({"deep-link": {"desktop": {"schemes": ["quorvale"]}}})")),
              kSchemes);
    // Lowercased; entries that cannot be a scheme are left out.
    EXPECT_EQ(dl::configured_schemes(
                  Json::parse(R"({"deep-link": {"desktop": {"schemes": ["QV-x.1", "", "1ab", "a b", 5, "c+d"]}}})")),
              (std::vector<std::string>{"qv-x.1", "c+d"}));
    // Each of these settings lacks a schemes array where one is looked for: no plugin key, no
    // desktop key, a string instead of an array, or a top-level array or number. Each yields an
    // empty list rather than failing.
    for (const char* text : {R"({})", R"({"deep-link": {}})", R"({"deep-link": {"desktop": {"schemes": "quorvale"}}})",
                             R"([])", R"({"deep-link": 1})"})
        EXPECT_TRUE(dl::configured_schemes(Json::parse(text)).empty()) << text;
}

// Schemes match without regard to case, but only exactly, so a longer or shorter scheme fails. An
// empty or opaque remainder, a space and valid UTF-8 bytes pass, while control characters, NUL,
// DEL and invalid UTF-8 are refused.
TEST(DeepLinkFilter, OnlyBoundedLinksOnTheSchemes) {
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"quorvale://auth/callback?code=abc", true},
        {"QuorVale://auth?token=t", true},
        {"quorvale:", true},
        {"quorvale:opaque", true},
        {"quorvale://x?q=a b", true},
        {"quorvale://h/\xc3\xa9", true},
        {"quorvalex://auth", false},
        {"quorval://auth", false},
        {"https://auth/callback?code=abc", false},
        {"file:///etc/passwd", false},
        {"/home/u/quorvale:x", false},
        {"--gapplication-service", false},
        {"quorvale", false},
        {"", false},
        {"quorvale://auth\n?code=a", false},
        {"quorvale://auth\t", false},
        {std::string("quorvale://a\0b", 14), false},
        {"quorvale://a\x7f", false},
        {"quorvale://\xff\xfe", false},
        {"quorvale://" + std::string(dl::kMaxUrlLength - 11, 'a'), true},
        {"quorvale://" + std::string(dl::kMaxUrlLength - 10, 'a'), false},
    };
    // The last two cases straddle the length limit. The prefix is 11 characters, so 11 +
    // (kMaxUrlLength - 11) is exactly the limit and passes, and one character more fails. The
    // message prints only 40 characters so that the long cases stay readable.
    for (const auto& c : cases) EXPECT_EQ(dl::accepts(c.text, kSchemes), c.ok) << c.text.substr(0, 40);

    // A refused entry comes before each accepted link, kMaxUrlsPerDelivery + 5 of each, so filter
    // must both drop the junk and stop at the cap.
    std::vector<std::string> many;
    for (size_t i = 0; i < dl::kMaxUrlsPerDelivery + 5; ++i) {
        many.push_back("junk" + std::to_string(i));
        many.push_back("quorvale://auth?n=" + std::to_string(i));
    }
    auto kept = dl::filter(many, kSchemes);
    // The cap counts kept links, not inputs. The first kMaxUrlsPerDelivery accepted links survive
    // in input order: with a cap of N the last one kept is n=N-1, and the five after it are
    // dropped.
    ASSERT_EQ(kept.size(), dl::kMaxUrlsPerDelivery);
    EXPECT_EQ(kept.front(), "quorvale://auth?n=0");
    EXPECT_EQ(kept.back(), "quorvale://auth?n=" + std::to_string(dl::kMaxUrlsPerDelivery - 1));
    // With no schemes configured, nothing passes.
    EXPECT_TRUE(dl::filter(many, {}).empty());
}

// The plugin settings name the scheme before the plugin is initialized. The handle shares this
// core, so the open_urls hook that the plugin installs can be called through core.
struct Fixture {
    std::shared_ptr<shell::AppCore> core = [] {
        auto c = testing_support::make_core();
        c->context.config.plugins = Json::parse(R"({"deep-link": {"desktop": {"schemes": ["quorvale"]}}})");
        return c;
    }();
    shell::AppHandle app{core};
    shell::DeepLinkPlugin plugin;

    // Calls the page command get_current and expects the plugin to claim it and resolve. Returns
    // the resolved value, which is null before any delivery.
    Json current() {
        TestCall t("plugin:deep-link|get_current", Json::object(), app);
        EXPECT_TRUE(plugin.handle("get_current", t.call));
        EXPECT_EQ(t.responder->ok(), true);
        return t.responder->value();
    }
};

TEST(DeepLinkPlugin, DeliversToNativeListenersAndRemembersTheLastDelivery) {
    Fixture f;
    ASSERT_TRUE(f.plugin.initialize(f.app));
    // Every delivery below goes through this hook.
    ASSERT_TRUE(f.core->open_urls);
    std::vector<std::vector<std::string>> got;
    std::vector<Json> raw;
    // Each delivery reaches two listeners: the native callback receives the filtered list, and the
    // kEvent listener receives the same list as a JSON array.
    dl::on_open_url(f.app, [&](std::vector<std::string> urls) { got.push_back(std::move(urls)); });
    f.app.listen(std::string(dl::kEvent), [&](const Json& p) { raw.push_back(p); });

    EXPECT_EQ(f.current(), Json(nullptr));

    // The https link is dropped, and the two links on the scheme arrive together as one delivery,
    // in their input order.
    f.core->open_urls(f.app, {"quorvale://auth/callback?code=a", "https://elsewhere/", "quorvale://auth?token=b"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"quorvale://auth/callback?code=a", "quorvale://auth?token=b"}));
    EXPECT_EQ(raw.at(0), Json::array({"quorvale://auth/callback?code=a", "quorvale://auth?token=b"}));
    EXPECT_EQ(f.current(), Json::array({"quorvale://auth/callback?code=a", "quorvale://auth?token=b"}));

    // Nothing on the schemes: no delivery, and the last one stands.
    f.core->open_urls(f.app, {"file:///tmp/x", "--help"});
    // An empty list is not a delivery either.
    f.core->open_urls(f.app, {});
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(f.current(), Json::array({"quorvale://auth/callback?code=a", "quorvale://auth?token=b"}));

    // The same link again is a new delivery; get_current answers only the last one.
    f.core->open_urls(f.app, {"quorvale://auth?token=c"});
    f.core->open_urls(f.app, {"quorvale://auth?token=c"});
    // Three deliveries so far: the first one and the two identical ones, which are not merged.
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(f.current(), Json::array({"quorvale://auth?token=c"}));

    TestCall reg("plugin:deep-link|register", Json::object(), f.app);
    // handle returns false for register, so the plugin does not claim it.
    EXPECT_FALSE(f.plugin.handle("register", reg.call));
}

// The native listeners and get_current are fed only through the core's open_urls hook. An event of
// the same name emitted from the page side reaches neither, while a real delivery afterwards still
// counts exactly once.
TEST(DeepLinkPlugin, PagesEmittingTheEventDoNotReachTheNativeListener) {
    Fixture f;
    ASSERT_TRUE(f.plugin.initialize(f.app));
    int calls = 0;
    dl::on_open_url(f.app, [&](std::vector<std::string>) { ++calls; });
    f.app.emit(dl::kEvent, Json::array({"quorvale://auth?token=forged"}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(f.current(), Json(nullptr));
    f.core->open_urls(f.app, {"quorvale://auth?token=real"});
    EXPECT_EQ(calls, 1);
}

}  // namespace
