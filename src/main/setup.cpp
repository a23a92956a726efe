#include "main/setup.h"

#include "shell/async/task_pool.h"
#include "shell/window/window.h"
#include "sidecar/local_server.h"
#include "sidecar/nav_guard.h"

namespace qv::app {

shell::Result<void> setup_app(shell::AppHandle& app) {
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
