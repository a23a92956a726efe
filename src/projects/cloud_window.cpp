#include "projects/cloud_window.h"

#include "shell/core/window.h"

#include <mutex>

namespace qv::projects {

namespace {

// Held from the lookup to the end of the build, so two overlapping calls can
// never both find no window and both build one.
std::mutex& cloud_window_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

shell::Task<shell::CommandResult> open_cloud_window(shell::AppHandle app, std::string url, std::string title) {
    auto parsed = projects::check_cloud_url(url);
    if (!parsed) co_return shell::err(parsed.error());

    std::lock_guard lock(cloud_window_mutex());
    if (auto win = app.get_window(kCloudWindowLabel)) {
        // Each step is tried even when the one before failed; none fails the call.
        (void)win->navigate(parsed->href());
        (void)win->set_title(title);
        (void)win->set_focus();
        co_return shell::Json(nullptr);
    }
    auto built = shell::WindowBuilder(app, std::string(kCloudWindowLabel), shell::WebviewUrl::external(*parsed))
                     .title(title)
                     .inner_size(1440, 900)
                     .min_inner_size(820, 600)
                     .resizable(true)
                     .title_bar_style(shell::TitleBarStyle::Overlay)
                     .hidden_title(true)
                     .traffic_light_position(16, 25)
                     .build();
    if (!built) co_return shell::err("failed to open window: " + built.error());
    co_return shell::Json(nullptr);
}

}  // namespace qv::projects
