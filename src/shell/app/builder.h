// The shell's builder: the application before it runs.
// Used on the main thread only.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/core/plugin.h"
#include "shell/core/invoke.h"
#include "shell/core/window_event.h"

#include <functional>
#include <memory>
#include <vector>

namespace shell {

struct AppContext;


class Builder {
public:
    Builder();
    Builder& plugin(std::unique_ptr<Plugin> p);
    Builder& invoke_handler(InvokeHandler h);
    Builder& setup(std::function<Result<void>(AppHandle&)> hook);
    Builder& on_window_event(std::function<void(Window&, const WindowEvent&)> h);

    // Builds the application and runs its event loop on the calling (main)
    // thread. Returns only when the application could not be started; the
    // process otherwise ends inside (status 0 after the last window closed or
    // Quit, 101 after a setup failure).
    Result<void> run(AppContext context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    InvokeHandler invoke_;
    std::function<Result<void>(AppHandle&)> setup_;
    std::function<void(Window&, const WindowEvent&)> window_event_;
};

}  // namespace shell
