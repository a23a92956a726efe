// Page command: lets the user choose an existing folder through the dialog
// plugin's folder picker. Answers the chosen path (ill-formed UTF-8 replaced
// by U+FFFD), null when cancelled. Runs on the task pool; waits for the
// picker without holding a thread.
#pragma once

#include "main/command_result.h"
#include "shell/app/app_handle.h"
#include "shell/async/task_pool.h"

shell::Task<CommandResult> open_folder(shell::AppHandle app);
