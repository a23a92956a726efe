// The check against the application's real grant table: which window and
// which page may call which command.
#include "main/build_app_context.h"
#include "main/embedded_assets.h"
#include "quorvale/build_settings.h"
#include "shell/acl/acl.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

using namespace qv::app;

namespace {

using shell::acl::Authority;
using shell::acl::CallOrigin;

// Builds the application's context from the embedded assets once for the whole suite and keeps its
// ACL in a single heap-allocated Authority that every test shares; TearDownTestSuite deletes it.
class GrantCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto ctx = build_app_context(embedded_assets());
        ASSERT_TRUE(ctx.ok()) << ctx.error();
        authority_ = new Authority(std::move(ctx->acl));
    }
    static void TearDownTestSuite() {
        delete authority_;
        authority_ = nullptr;
    }

    // The command keys of the table that `window` showing `page` may call;
    // `page` empty means the start page.
    static std::set<std::string> admitted(const std::string& window, const std::string& page) {
        // Declared outside the if so that the Url outlives every check below, because the remote
        // origin keeps only a pointer to it.
        std::optional<shell::url::Url> url;
        CallOrigin origin{true, nullptr};
        // A page makes the origin remote and gives it the parsed URL. A page that does not parse
        // records a failure and admits nothing.
        if (!page.empty()) {
            auto parsed = shell::url::Url::parse(page);
            EXPECT_TRUE(parsed.ok()) << page;
            if (!parsed.ok()) return {};
            url = std::move(*parsed);
            origin = CallOrigin{false, &*url};
        }
        std::set<std::string> out;
        // Each key of the allowed table is checked with the same label passed as both the window
        // label and the webview label.
        for (const auto& [key, entries] : authority_->resolved().allowed)
            if (!authority_->check(key, window, window, origin).empty()) out.insert(key);
        return out;
    }

    // Every key of the allowed table, whatever its entries; the Expect::All cases are compared
    // against this set.
    static std::set<std::string> all() {
        std::set<std::string> out;
        for (const auto& [key, entries] : authority_->resolved().allowed) out.insert(key);
        return out;
    }

    static Authority* authority_;
};

Authority* GrantCheck::authority_ = nullptr;

// The three commands a cloud page may call. They are also the whole grant of the start page in the
// second window.
const std::set<std::string> kCloudThree = {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                                           "plugin:window|start_dragging"};

std::string https(std::string_view host, std::string_view rest = "/") {
    return "https://" + std::string(host) + std::string(rest);
}

TEST_F(GrantCheck, WhoMayCallWhat) {
    enum class Expect { All, CloudThree, Nothing };
    struct Case {
        std::string window;
        std::string page;  // empty: the start page
        Expect expect;
    };
    // The cloud hosts come from the build settings, so the table follows them if they change.
    const std::string app = std::string(qv::kCloudAppHost), site = std::string(qv::kCloudSiteHost);
    const Case cases[] = {
        // The start page and the local server, in the main window.
        {"main", "", Expect::All},
        {"main", "http://127.0.0.1:5173/", Expect::All},
        {"main", "http://127.0.0.1/", Expect::All},
        {"main", "http://127.0.0.1:65535/projects/a?tab=2#top", Expect::All},
        // The local server anywhere else, or under another name or scheme.
        {"sync-view", "http://127.0.0.1:5173/", Expect::Nothing},
        {"main", "http://localhost:5173/", Expect::Nothing},
        {"main", "http://[::1]:5173/", Expect::Nothing},
        {"main", "https://127.0.0.1:5173/", Expect::Nothing},
        {"main", "http://127.0.0.2:5173/", Expect::Nothing},
        // Cloud pages over HTTPS, in either window.
        {"main", https(app), Expect::CloudThree},
        {"sync-view", https(app, "/workspace/1?x=y#z"), Expect::CloudThree},
        {"main", https(site, "/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback"), Expect::CloudThree},
        {"sync-view", https(site), Expect::CloudThree},
        {"sync-view", https(app + ":443", "/a"), Expect::CloudThree},  // the default port is no port
        // Not the cloud: plain HTTP, a subdomain, another port, another host.
        {"sync-view", "http://" + app + "/", Expect::Nothing},
        {"main", "http://" + site + "/", Expect::Nothing},
        {"sync-view", https("www." + site), Expect::Nothing},
        {"sync-view", https("x." + app), Expect::Nothing},
        {"sync-view", https(app + ":8443"), Expect::Nothing},
        {"main", https(std::string(qv::kUpdateHost)), Expect::Nothing},
        {"main", "https://example.com/", Expect::Nothing},
        // The start page in the second window has only the cloud grant's local entry.
        {"sync-view", "", Expect::CloudThree},
        // Any other label gets nothing, whatever it shows.
        {"settings", "", Expect::Nothing},
        {"main-2", "http://127.0.0.1:5173/", Expect::Nothing},
        {"Main", "", Expect::Nothing},
        {"", https(app), Expect::Nothing},
    };
    // Each expectation becomes a set of keys: All is every key of the table, CloudThree is the
    // fixed three, and Nothing is the empty set.
    for (const Case& c : cases) {
        std::set<std::string> want = c.expect == Expect::All ? all() : c.expect == Expect::CloudThree ? kCloudThree
                                                                                                      : std::set<std::string>{};
        EXPECT_EQ(admitted(c.window, c.page), want) << c.window << " on " << (c.page.empty() ? "the start page" : c.page);
    }
    // The table has 110 keys. Adding or removing a command changes what the main window's start
    // page and local server may call, so this count must be updated along with it.
    EXPECT_EQ(all().size(), 110u);
}

// Keys absent from the table are refused even from the start page of "main". The list includes
// near misses: different case, a trailing blank, the empty key and a bare plugin prefix.
TEST_F(GrantCheck, CommandsOutsideTheTableAreRefusedEvenFromTheStartPage) {
    CallOrigin local{true, nullptr};
    for (const char* key : {"plugin:dialog|save", "plugin:dialog|message", "plugin:dialog|ask",
                            "plugin:deep-link|register", "plugin:deep-link|is_registered", "plugin:opener|open_path",
                            "plugin:window|create", "plugin:window|close", "plugin:window|set_title",
                            "plugin:webview|create", "plugin:app|app_hide", "plugin:app|default_window_icon",
                            "no_such_command", "Configure_mcp", "configure_mcp ", "configure", "", "plugin:window|"})
        EXPECT_TRUE(authority_->check(key, "main", "main", local).empty()) << key;
}

TEST_F(GrantCheck, MatchingEntriesAreReturned) {
    auto page = shell::url::Url::parse(https(qv::kCloudSiteHost, "/en/login"));
    ASSERT_TRUE(page.ok());
    auto entries = authority_->check("plugin:opener|open_url", "main", "main", CallOrigin{false, &*page});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->url_pattern_text, https(qv::kCloudSiteHost, "/*"));

    // The start page in the main window is covered twice: by both capabilities.
    EXPECT_EQ(authority_->check("plugin:opener|open_url", "main", "main", CallOrigin{true, nullptr}).size(), 2u);
    // configure_mcp is granted from the start page by one entry only.
    EXPECT_EQ(authority_->check("configure_mcp", "main", "main", CallOrigin{true, nullptr}).size(), 1u);
}

// A remote origin without a URL matches no remote pattern and, being remote, no local entry
// either.
TEST_F(GrantCheck, RemoteCallWithoutAUrlIsRefused) {
    EXPECT_TRUE(authority_->check("configure_mcp", "main", "main", CallOrigin{false, nullptr}).empty());
}

// Each allow value of the opener scope holds the single key "url". The four schemes appear twice,
// so values gathered from several entries are kept in order, repeats included. Plugins without a
// global scope answer nullptr.
TEST_F(GrantCheck, OpenerGlobalScope) {
    const shell::acl::Scope* s = authority_->global_scope("opener");
    ASSERT_NE(s, nullptr);
    std::vector<std::string> urls;
    for (const auto& v : s->allow) {
        ASSERT_EQ(v.size(), 1u);
        urls.push_back(v.at("url"));
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*", "mailto:*", "tel:*",
                                              "http://*", "https://*"}));
    EXPECT_TRUE(s->deny.empty());
    EXPECT_EQ(authority_->global_scope("dialog"), nullptr);
    EXPECT_EQ(authority_->global_scope("core:window"), nullptr);
}

// The refusal text embeds the key exactly as called, plugin prefix and separator included.
TEST(RefusalText, NamesTheCommandAsCalled) {
    EXPECT_EQ(shell::acl::refusal_text("configure_mcp"), "Command configure_mcp not allowed by ACL");
    EXPECT_EQ(shell::acl::refusal_text("plugin:dialog|save"), "Command plugin:dialog|save not allowed by ACL");
}

}  // namespace
