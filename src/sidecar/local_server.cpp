#include "sidecar/local_server.h"

#include "shell/url/url.h"
#include "shell/core/window.h"
#include "sidecar/diag.h"
#include "sidecar/failure_page.h"
#include "sidecar/output_readers.h"
#include "sidecar/sidecar_start.h"

namespace qv::sidecar {

using qv::sidecar::diag_line;

shell::Result<std::string> resolve_server_js(const shell::AppHandle& app) {
    return resolve_server_js_in(app.resource_dir());
}

shell::Task<shell::Result<std::string>> spawn_sidecar(shell::AppHandle app, std::string server_js) {
    // Named, not a temporary of the co_await expression (see shell/async/task_pool.h).
    SidecarRegistrar on_ready = [app](shell::Child child, uint16_t port) {
        // A second registration cannot happen (one start per run); a refusal is ignored.
        auto handle = std::make_shared<SidecarHandle>(std::move(child));
        bool registered = app.manage(handle);
        (void)app.manage(std::make_shared<SidecarPort>(SidecarPort{port}));
        // A server that ends by itself is reaped at once, not left a zombie.
        if (registered) shell::spawn_task(reap_sidecar_when_ended(std::move(handle)));
    };
    co_return co_await spawn_sidecar_with(std::move(server_js), std::move(on_ready));
}

shell::Task<shell::Result<std::string>> resolve_app_url(shell::AppHandle app) {
    std::function<shell::Result<std::string>()> server_js = [app] { return resolve_server_js(app); };
    std::function<shell::Task<shell::Result<std::string>>(std::string)> spawn = [app](std::string js) {
        return spawn_sidecar(app, std::move(js));
    };
    co_return co_await resolve_app_url_with(std::move(server_js), std::move(spawn));
}

shell::Task<void> start_local_server(shell::AppHandle app, shell::WindowRef main_window) {
    auto url = co_await resolve_app_url(app);
    if (url.ok()) {
        diag_line("[quorvale] navigating to ", *url);
        auto parsed = shell::url::Url::parse(*url);
        if (!parsed.ok()) co_return;  // stays on the start page, on purpose without a failure page
        if (auto r = main_window->navigate(parsed->href()); !r.ok())
            diag_line("[quorvale] navigate failed: ", r.error());
        co_return;
    }
    diag_line("[quorvale] sidecar failed: ", url.error());
    // Kept with the start page, so a web process end does not wipe the report.
    (void)main_window->eval_kept(failure_page_script(url.error()));
}

bool guard_main_navigation(const shell::AppHandle& app, const shell::url::Url& url) {
    std::optional<uint16_t> port;
    if (auto p = app.try_state<SidecarPort>()) port = p->port;
    auto d = guard_decision(url.has_host() ? url.host() : std::string_view{}, url.pathname(), port);
    if (d.kind == GuardDecision::Kind::Allow) return true;
    if (d.kind == GuardDecision::Kind::Redirect) {
        if (auto w = app.get_window("main")) (void)w->navigate(d.target);
    }
    return false;
}

}  // namespace qv::sidecar
