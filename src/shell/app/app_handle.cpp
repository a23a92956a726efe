/*
 * AppHandle methods work on the shared AppCore, whose window registry, type-keyed state and native
 * listeners each sit behind their own mutex. Work that must touch GTK is moved to the main thread
 * through run_on_main. That thread is known only after mark_main_thread has run, which
 * Builder::run does before the event loop starts.
 */
#include "shell/core/app_handle.h"

#include "shell/base/executable.h"

#include "shell/core/app_core.h"
#include "shell/bridge/bridge.h"
#include "shell/process/child.h"
#include "shell/window/gtk_window.h"

#include <gtk/gtk.h>

#include <climits>
#include <unistd.h>

namespace shell {

namespace {
std::thread::id g_main_thread;
}

// Written without a lock; until it runs, the stored id matches no running thread, so run_on_main
// queues every call.
void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }
bool is_main_thread() { return std::this_thread::get_id() == g_main_thread; }

WindowRef AppHandle::get_window(std::string_view label) const {
    std::lock_guard lk(core_->windows_mu);
    auto it = core_->windows.find(label);
    if (it == core_->windows.end()) return nullptr;
    return it->second;
}

std::vector<WindowRef> AppHandle::windows() const {
    std::lock_guard lk(core_->windows_mu);
    std::vector<WindowRef> out;
    for (auto& [_, w] : core_->windows) out.push_back(w);
    return out;
}

bool AppHandle::manage_erased(std::type_index t, std::shared_ptr<void> v) const {
    std::lock_guard lk(core_->state_mu);
    // The first value registered for a type wins; a later one returns false and leaves the earlier
    // value in place.
    return core_->state.emplace(t, std::move(v)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index t) const {
    std::lock_guard lk(core_->state_mu);
    auto it = core_->state.find(t);
    return it == core_->state.end() ? nullptr : it->second;
}

Result<std::string> AppHandle::resource_dir() const {
    auto exe = executable_path();
    if (!exe) return err(exe.error());
    std::string dir = exe->substr(0, exe->rfind('/'));
    // An executable at "/exe" yields an empty directory, which becomes "/".
    if (dir.empty()) dir.push_back('/');
    // Inside a bundle (…/X.app/Contents/MacOS/exe) the resources sit in Contents/Resources.
    constexpr std::string_view macos = "/Contents/MacOS";
    if (dir.size() > macos.size() && dir.compare(dir.size() - macos.size(), macos.size(), macos) == 0)
        return dir.substr(0, dir.size() - std::string_view("/MacOS").size()) + "/Resources";
    return dir;
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
    std::vector<std::function<void(const Json&)>> native;
    {
        std::lock_guard lk(core_->listeners_mu);
        for (auto& [_, l] : core_->listeners)
            if (l.first == event) native.push_back(l.second);
    }
    // Handlers are copied under the lock and called after it is released, on the emitting thread,
    // so a handler may call listen or unlisten without deadlock.
    for (auto& f : native) f(payload);
    std::string ev(event);
    AppHandle self = *this;
    // The captures are copies because the lambda may run on the main thread after emit has
    // returned.
    run_on_main([self, ev, payload] {
        for (auto& w : self.windows()) bridge_deliver_event(*std::static_pointer_cast<GtkWindowImpl>(w), ev, payload);
    });
}

uint64_t AppHandle::listen(std::string event, std::function<void(const Json&)> handler) const {
    uint64_t id = core_->next_listener++;
    std::lock_guard lk(core_->listeners_mu);
    core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
    return id;
}

void AppHandle::unlisten(uint64_t id) const {
    std::lock_guard lk(core_->listeners_mu);
    core_->listeners.erase(id);
}

void AppHandle::run_on_main(std::function<void()> fn) const {
    if (is_main_thread()) {
        fn();
        return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    // The boxed function runs once, since the source returns G_SOURCE_REMOVE; the destroy notify
    // then frees it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void AppHandle::exit(int status) const {
    // The status is stored before the quit is queued, so that the value read when the loop ends is
    // this one.
    core_->exit_status = status;
    AppCore* core = core_.get();
    run_on_main([core] {
        if (core->gtk_app) g_application_quit(G_APPLICATION(core->gtk_app));
    });
}

const AppContext& AppHandle::context() const { return core_->context; }

}  // namespace shell
