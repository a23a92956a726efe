// The running application's shared core, behind every AppHandle.
// Shell-internal. Members say which thread may touch them.
// The core (this folder) is what the shell's window, bridge, assets and
// plugin folders build on; it includes none of them, only the facilities
// below it (base, url, acl). app/ wires the folders together.
#pragma once

#include "shell/acl/acl.h"
#include "shell/core/app_context.h"
#include "shell/core/app_handle.h"
#include "shell/core/window_event.h"
#include "shell/core/plugin.h"
#include "shell/core/invoke.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class GtkWindowImpl;

struct AppCore {
    // Fixed before the event loop starts; read-only afterwards (any thread).
    AppContext context;
    acl::Authority authority;
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke_handler;
    std::function<Result<void>(AppHandle&)> setup;
    std::function<void(Window&, const WindowEvent&)> window_event;
    std::thread::id main_thread;

    // Main thread only.
    GtkApplication* gtk_app = nullptr;
    WebKitWebContext* web_context = nullptr;
    // Hands each new web view of a window to the command bridge; set by the
    // builder, so that windows need not know the bridge.
    std::function<void(GtkWindowImpl&, WebKitWebView*)> attach_view;
    // The deep-link plugin's intake of what the application is opened with
    // (start-up arguments and the open hand-over); unset without that plugin.
    // The caller hands the application handle: one kept here would keep this
    // core alive forever (a cycle).
    std::function<void(const AppHandle&, const std::vector<std::string>&)> open_urls;

    // Native deep-link listeners (shell::deep_link::on_open_url), apart from the
    // event listeners so that no page can emit a link into them. Any thread, under the lock.
    mutable std::mutex deep_link_mu;
    // Each is handed the application's handle: one kept by a listener would
    // keep this core alive forever.
    std::vector<std::function<void(const AppHandle&, const std::vector<std::string>&)>> deep_link_listeners;
    // The last delivery's links, which the pages' "get_current" answers;
    // none before the first and after a forget_current.
    std::optional<std::vector<std::string>> deep_link_last;

    // Any thread, under the lock.
    mutable std::mutex windows_mu;
    std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows;

    mutable std::mutex state_mu;
    std::unordered_map<std::type_index, std::shared_ptr<void>> state;

    mutable std::mutex listeners_mu;
    std::map<uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners;
    std::atomic<uint64_t> next_listener{1};

    std::atomic<int> exit_status{0};
};

// Records the calling thread as the main thread (the event loop's).
void mark_main_thread();

}  // namespace shell
