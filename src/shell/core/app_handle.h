// The application handle: a cheap, copyable reference to the running
// application, through which commands and tasks reach windows by label, state
// by type, the resource folder, page events and the main thread.
// Every member is safe to call from any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

class Window;
using WindowRef = std::shared_ptr<Window>;
struct AppCore;
struct AppContext;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // Windows by label; null when no open window has that label.
    WindowRef get_window(std::string_view label) const;
    std::vector<WindowRef> windows() const;

    // Application state by type. `manage` gives false (and keeps the old value)
    // when a value of that type is registered already. Registered state lives
    // until the process ends and is never destroyed.
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(state_erased(typeid(T)));
    }

    // The resource folder: the bundle's Contents/Resources when the executable
    // runs from Contents/MacOS/ of a bundle, else the executable's own folder.
    Result<std::string> resource_dir() const;

    // Page events: to every page of every window, and to native listeners.
    void emit(std::string_view event, const Json& payload) const;
    // Native listener; gives an id for unlisten.
    uint64_t listen(std::string event, std::function<void(const Json&)> handler) const;
    void unlisten(uint64_t id) const;

    // Runs `fn` on the main thread (at once when called there); does not wait.
    void run_on_main(std::function<void()> fn) const;

    // Ends the event loop and the process with this status.
    void exit(int status) const;

    const AppContext& context() const;
    AppCore* core() const { return core_.get(); }
    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    bool manage_erased(std::type_index t, std::shared_ptr<void> v) const;
    std::shared_ptr<void> state_erased(std::type_index t) const;
    std::shared_ptr<AppCore> core_;
};

// Runs `fn` on the main thread and waits for its value. From the main thread
// it runs inline. Never call it from the main thread while holding a lock that
// main-thread code takes.
template <class F>
auto run_on_main_sync(const AppHandle& app, F fn) -> decltype(fn());

bool is_main_thread();

}  // namespace shell

#include "shell/core/app_handle_inl.h"
