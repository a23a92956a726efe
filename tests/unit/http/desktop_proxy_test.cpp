// The desktop's own proxy settings, as GIO's desktop resolver reads them, in
// a desktop session of the test's own (tests/support/with_desktop.sh: the
// settings in a key file, GLib's PAC runner on a bus of its own). Elsewhere
// the suite is skipped.
#include "shell/http/http_client.h"
#include "support/silent_listener.h"
#include "tls_server.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace {

using namespace shell::http;
using nlohmann::json;

bool in_desktop_session() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* backend = std::getenv("GSETTINGS_BACKEND");
    return desktop && std::string(desktop) == "GNOME" && backend && std::string(backend) == "keyfile";
}

const std::string kHost = "updates.quorvale.example";

struct Env {
    qv_test::ScratchDir dir{"qv-desktop-proxy"};
    qv_test::TestCa ca = qv_test::make_test_ca(dir.path(), {kHost});
    qv_test::TlsServer server{ca};
};
Env& env() {
    static Env* e = [] {
        auto* p = new Env;
        trust_extra_ca_for_tests(p->ca.ca_pem);
        p->server.route("/ok", {{"status", 200}, {"body", "done"}});
        return p;
    }();
    return *e;
}

// Writes the desktop's proxy settings. The resolver watches them from the
// default main context, which this thread runs: the change is seen before
// the next lookup.
void desktop_settings(const char* schema, const std::function<void(GSettings*)>& write) {
    GSettings* s = g_settings_new(schema);
    write(s);
    g_settings_sync();
    g_object_unref(s);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_desktop_session()) GTEST_SKIP() << "needs tests/support/with_desktop.sh";
        env().server.clear_log();
        // Made now, on this thread, so its settings are watched from the default context.
        ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "GProxyResolverGnome");
    }
    std::string url() const { return "https://" + kHost + ":" + std::to_string(env().server.port()) + "/ok"; }
};

// The desktop's manual SOCKS setting reaches the client as GIO's socks5://;
// the name goes to the proxy, as with GIO's own client (here only the proxy
// can resolve it).
TEST_F(DesktopProxy, TheManualSocksProxyResolvesTheName) {
    qv_test::SocksProxy proxy(env().server.port());
    desktop_settings("org.gnome.system.proxy.socks", [&](GSettings* s) {
        g_settings_set_string(s, "host", "127.0.0.1");
        g_settings_set_int(s, "port", proxy.port());
    });
    desktop_settings("org.gnome.system.proxy", [](GSettings* s) { g_settings_set_string(s, "mode", "manual"); });
    Request r;
    r.url = url();
    r.timeout = std::chrono::seconds(20);
    Outcome o = perform(r);
    desktop_settings("org.gnome.system.proxy", [](GSettings* s) { g_settings_set_string(s, "mode", "none"); });
    ASSERT_TRUE(o.response) << o.failure->description;
    EXPECT_EQ(o.response->status, 200);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "SOCKS5 " + kHost + ":" + std::to_string(env().server.port()));
}

// Proxy mode "auto" with a PAC script whose server never answers: the lookup
// is part of the request and ends with the request's time limit, or with its
// bound on connecting; nothing is sent.
TEST_F(DesktopProxy, APacLookupThatNeverAnswersEndsWithTheRequestsBounds) {
    qv_test::SilentListener pac;
    desktop_settings("org.gnome.system.proxy", [&](GSettings* s) {
        const std::string pac_url = "http://127.0.0.1:" + std::to_string(pac.port()) + "/proxy.pac";
        g_settings_set_string(s, "autoconfig-url", pac_url.c_str());
        g_settings_set_string(s, "mode", "auto");
    });
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> timeout, connect_timeout;
        Failure::Kind kind;
        const char* description;
    } cases[] = {
        {"the time limit", std::chrono::milliseconds(2000), std::nullopt, Failure::Kind::Timeout,
         "operation timed out looking up the desktop's proxy"},
        {"the connect bound", std::nullopt, std::chrono::milliseconds(1500), Failure::Kind::ConnectTimeout,
         "no answer from the desktop's proxy lookup within 1500 ms"},
        {"the nearer of both", std::chrono::milliseconds(1500), std::chrono::milliseconds(30000),
         Failure::Kind::Timeout, "operation timed out looking up the desktop's proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.url = url();
        r.timeout = c.timeout;
        r.connect_timeout = c.connect_timeout;
        Outcome o = perform(r);
        ASSERT_TRUE(o.failure) << "answered " << o.response->status;
        EXPECT_EQ(o.failure->kind, c.kind);
        EXPECT_EQ(o.failure->description, c.description);
        EXPECT_EQ(o.failure->url, url());
    }
    desktop_settings("org.gnome.system.proxy", [](GSettings* s) { g_settings_set_string(s, "mode", "none"); });
    EXPECT_TRUE(env().server.requests().empty());
}

}  // namespace
