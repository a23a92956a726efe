// The command table: routes the page calls of the application's nine commands
// to the commands, and leaves every other name to the shell.
// Called by the shell on the main thread only.
#pragma once

#include "shell/core/invoke.h"

#include <optional>
#include <string_view>

namespace qv::app {

enum class Command {
    OpenFolder,
    ConfigureMcp,
    GetSigninToken,
    OpenCloudWindow,
    CreateProjectDir,
    SetActiveProject,
    ClearSigninToken,
    SignInOpenBrowser,
    CheckAndApplyUpdate,
};

// The command with exactly this name, byte for byte; no allocation.
std::optional<Command> match_command(std::string_view name);

// The shell's InvokeHandler. True when the name is one of the nine: the call
// is then answered by the command (configure_mcp before this returns, the
// others from a task on the pool). False leaves the call untouched.
bool dispatch_command(shell::Invoke& call);

}  // namespace qv::app
