// The shell's own page commands ("plugin:{area}|{command}" for the built-in
// areas app, event, path, window, webview, image, menu, tray, resources).
// Called on the main thread after the permission check.
#pragma once

#include "shell/core/invoke.h"

#include <string_view>

namespace shell {

// Gives false when the area has no such command (the bridge then answers
// "Command {} not found").
bool handle_core_command(std::string_view area, std::string_view command, Invoke& call);

}  // namespace shell
