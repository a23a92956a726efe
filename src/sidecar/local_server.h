// The local web-app server's start: the task that setup spawns once the main
// window exists, and the steps it is made of. Tasks run on the shell's pool;
// the application handle and the window are safe to use from there.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/async/task_pool.h"
#include "shell/base/result.h"
#include "sidecar/nav_guard.h"
#include "sidecar/server_script.h"
#include "sidecar/sidecar_state.h"

#include <string>

namespace shell {
class Window;
using WindowRef = std::shared_ptr<Window>;
}  // namespace shell

namespace qv::sidecar {

// Chooses the URL, starts the server when needed, and sends `main_window` to
// it, or shows the failure page.
shell::Task<void> start_local_server(shell::AppHandle app, shell::WindowRef main_window);

// QUORVALE_URL, else QUORVALE_SIDECAR_PORT, else the bundled server started.
shell::Task<shell::Result<std::string>> resolve_app_url(shell::AppHandle app);

// Starts the bundled server, waits until it is ready, and registers
// SidecarHandle and SidecarPort; gives the server's URL or the failure text.
shell::Task<shell::Result<std::string>> spawn_sidecar(shell::AppHandle app, std::string server_js);

}  // namespace qv::sidecar
