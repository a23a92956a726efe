// Page command: lets the user choose an existing folder through the dialog
// plugin's folder picker. Answers the chosen path (ill-formed UTF-8 replaced
// by U+FFFD), null when cancelled. Runs on the task pool; waits for the
// picker without holding a thread.
#pragma once

#include "shell/bridge/command.h"
#include "shell/core/app_handle.h"
#include "shell/async/task_pool.h"

namespace qv::projects {

shell::Task<shell::CommandResult> open_folder(shell::AppHandle app);

}  // namespace qv::projects
