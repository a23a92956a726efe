#include "main/setup.h"

#include "cloud/cloud_api.h"
#include "cloud/deep_link.h"
#include "shell/async/task_pool.h"
#include "shell/plugins/deep_link.h"
#include "shell/process/child.h"
#include "shell/core/window.h"
#include "sidecar/local_server.h"
#include "sidecar/nav_guard.h"

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qv::app {

shell::Result<void> setup_app(shell::AppHandle& app) {
    // 1. Sign-in links, straight from the deep-link plugin rather than through
    //    the event bus, where a page allowed to emit could forge a delivery.
    //    It stays for the life of the process. It hands each delivery to the
    //    sign-in worker, so the exchange and the keyring never hold the main
    //    thread, as the plugin's gate: a delivery the worker cannot take (too
    //    many waiting) is left out altogether.
    shell::deep_link::set_delivery_gate(app, [](const shell::AppHandle& a, std::vector<std::string> urls) {
        return cloud::hand_deep_links_to_worker(a, std::move(urls));
    });

    // 2. The start-up refresh of the cloud access token, on a detached thread
    //    nobody waits for; it reports its own failure.
    try {
        std::thread(cloud::refresh_token_at_startup).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", shell::os_error_text(e.code().value()).c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }

    shell::AppHandle guard_app = app;
    auto main = shell::WindowBuilder(app, "main", shell::WebviewUrl::app("index.html"))
                    .title("Quorvale")
                    .inner_size(1440, 900)
                    .min_inner_size(820, 600)
                    .resizable(true)
                    .decorations(true)
                    .on_navigation([guard_app](const shell::url::Url& url) { return sidecar::guard_main_navigation(guard_app, url); })
                    .title_bar_style(shell::TitleBarStyle::Overlay)
                    .hidden_title(true)
                    .traffic_light_position(16, 25)
                    .build();
    if (!main) return shell::err(main.error());
    shell::spawn_task(sidecar::start_local_server(app, *main));
    return {};
}

}  // namespace qv::app
