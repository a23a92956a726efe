// The test host: the application itself plus windows that a test asks for,
// and native listeners, so tests can put a page into a second window and
// watch events cross between native code and pages: qv:ping is answered with
// qv:test, qv:link with a "deep-link://new-url" event.
//
// QV_TEST_WINDOWS: lines "label=URL"; "{port}" in a URL stands for the local
// server's port and waits until the server is ready.
// QV_TEST_DEEPLINK_LOG: a file to which a native deep-link listener, registered
// right after the application's setup, appends each delivery as a JSON line.
// qv:restart-web-process (from a page): the main window's web process is
// ended and its page reloaded, as after a crash.
// QV_TEST_CLOUD_ORIGIN, QV_TEST_CLOUD_CA: the sign-in's test cloud (cloud_hooks.h).
#include "cloud_hooks.h"
#include "main/setup.h"
#include "shell/plugins/deep_link.h"
#include "shell/http/http_client.h"
#include "shell/update/updater.h"
#include "shell/async/task_pool.h"
#include "shell/window/gtk_window.h"
#include "shell/core/window.h"
#include "sidecar/sidecar_state.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <webkit2/webkit2.h>

namespace qv::app {

namespace {

void build_requested_windows(shell::AppHandle app, std::string spec) {
    std::istringstream is(spec);
    std::string line;
    while (std::getline(is, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string label = line.substr(0, eq), url = line.substr(eq + 1);
        if (auto p = url.find("{port}"); p != std::string::npos) {
            std::shared_ptr<sidecar::SidecarPort> port;
            for (int i = 0; i < 600 && !(port = app.try_state<sidecar::SidecarPort>()); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!port) {
                std::fprintf(stderr, "[test-host] no local server for %s\n", label.c_str());
                continue;
            }
            url.replace(p, 6, std::to_string(port->port));
        }
        auto parsed = shell::url::Url::parse(url);
        if (!parsed) {
            std::fprintf(stderr, "[test-host] bad URL %s\n", url.c_str());
            continue;
        }
        auto w = shell::WindowBuilder(app, label, shell::WebviewUrl::external(*parsed))
                     .title(label)
                     .inner_size(900, 700)
                     .build();
        std::fprintf(stderr, "[test-host] window %s: %s\n", label.c_str(), w ? "built" : w.error().c_str());
    }
}

// ---- Update tests -----------------------------------------------------------
// QV_TEST_CA: a PEM CA file trusted besides the system store.
// QV_TEST_CONNECT_TO: lines "host:port=127.0.0.1:port"; connections for the
//   first go to the second (a loopback update host under the shipped name).
// QV_TEST_UPDATER_PUBKEY: the "pubkey" setting that updaters check against in
//   place of the configured key (a key pair made by the test).
void apply_update_test_hooks() {
    if (const char* ca = std::getenv("QV_TEST_CA")) shell::http::trust_extra_ca_for_tests(ca);
    if (const char* spec = std::getenv("QV_TEST_CONNECT_TO")) {
        std::istringstream is(spec);
        std::string line;
        while (std::getline(is, line)) {
            auto eq = line.find('='), c1 = line.rfind(':', eq), c2 = line.rfind(':');
            if (eq == std::string::npos || c1 == std::string::npos || c2 == std::string::npos || c2 < eq) {
                std::fprintf(stderr, "[test-host] bad QV_TEST_CONNECT_TO line %s\n", line.c_str());
                continue;
            }
            shell::http::connect_to_for_tests(line.substr(0, c1), static_cast<uint16_t>(std::stoi(line.substr(c1 + 1, eq - c1 - 1))),
                                              line.substr(eq + 1, c2 - eq - 1),
                                              static_cast<uint16_t>(std::stoi(line.substr(c2 + 1))));
        }
    }
    if (const char* key = std::getenv("QV_TEST_UPDATER_PUBKEY")) shell::update::trust_pubkey_for_tests(key);
}
// ---- end of update tests ----------------------------------------------------

}  // namespace

shell::Result<void> test_host_setup(shell::AppHandle& app) {
    // Before setup: it starts the start-up token refresh.
    apply_cloud_test_hooks();
    apply_update_test_hooks();
    if (auto r = setup_app(app); !r) return r;
    shell::AppHandle a = app;
    app.listen("qv:ping", [a](const shell::Json& payload) {
        std::fprintf(stderr, "[test-host] got qv:ping %s\n", payload.dump().c_str());
        a.emit("qv:test", shell::Json{{"from", "native"}, {"echo", payload}});
    });
    if (const char* log = std::getenv("QV_TEST_DEEPLINK_LOG")) {
        // The links go to the file only: the standard error says how many came.
        auto count = std::make_shared<int>(0);
        shell::deep_link::on_open_url(app, [path = std::string(log), count](std::vector<std::string> urls) {
            std::ofstream(path, std::ios::app | std::ios::binary) << shell::Json(urls).dump() << "\n" << std::flush;
            std::fprintf(stderr, "[test-host] deep-link delivery %d: %zu links\n", ++*count, urls.size());
        });
        std::fprintf(stderr, "[test-host] deep-link listener registered\n");
    }
    // A deep link as the deep-link plugin would hand it on (the token is a
    // made-up test value).
    app.listen("qv:link", [a](const shell::Json&) {
        std::fprintf(stderr, "[test-host] got qv:link\n");
        a.emit("deep-link://new-url", shell::Json::array({"quorvale://auth/callback?token=test-value-not-a-secret"}));
    });
    app.listen("qv:restart-web-process", [a](const shell::Json&) {
        a.run_on_main([a] {
            auto w = std::dynamic_pointer_cast<shell::GtkWindowImpl>(a.get_window("main"));
            if (!w || !w->web_view()) return;
            std::fprintf(stderr, "[test-host] ending the main window's web process\n");
            webkit_web_view_terminate_web_process(w->web_view());
            webkit_web_view_reload(w->web_view());
        });
    });
    if (const char* spec = std::getenv("QV_TEST_WINDOWS"))
        shell::spawn_blocking([a, s = std::string(spec)] { build_requested_windows(a, s); });
    return {};
}

}  // namespace qv::app
