// Starting the local server and choosing the main window's URL, apart from the
// application handle: the caller says how a ready server is registered and
// how the server script is found. Runs as tasks on the shell's pool.
#pragma once

#include "shell/async/task_pool.h"
#include "shell/base/result.h"
#include "shell/process/child.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::sidecar {

inline constexpr std::chrono::seconds kSidecarReadyLimit{30};
// How long a server whose output ended is given for its error output to end too.
inline constexpr std::chrono::seconds kStderrDrainLimit{1};

// Called once, when the started server reported ready: takes the process
// (its pipes already handed to the readers) and its port.
using SidecarRegistrar = std::function<void(shell::Child, uint16_t)>;

// Starts Node.js on `server_js`, waits for a ready line (at most 30 s) and
// hands the process to `on_ready`; gives the server's URL or the failure text.
shell::Task<shell::Result<std::string>> spawn_sidecar_with(std::string server_js, SidecarRegistrar on_ready);

// QUORVALE_URL, else QUORVALE_SIDECAR_PORT, else the server script from
// `server_js` started by `spawn`.
shell::Task<shell::Result<std::string>> resolve_app_url_with(
    std::function<shell::Result<std::string>()> server_js,
    std::function<shell::Task<shell::Result<std::string>>(std::string)> spawn);

}  // namespace qv::sidecar
