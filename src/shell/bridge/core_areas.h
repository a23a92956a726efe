// The built-in areas' handlers behind handle_core_command. Shell-internal.
// Main thread only (the bridge calls them there).
#pragma once

#include "shell/core/invoke.h"

#include <string_view>

namespace shell::core {

// The shell's own version, answered by "plugin:app|shell_version".
inline constexpr std::string_view kShellVersion = "1.0.0";

bool handle_app(std::string_view command, Invoke& call);
bool handle_event(std::string_view command, Invoke& call);
bool handle_window(std::string_view command, Invoke& call);
bool handle_webview(std::string_view command, Invoke& call);
bool handle_resources(std::string_view command, Invoke& call);
// Areas whose commands this shell does not carry (menus, trays, images).
bool handle_unsupported(std::string_view area, std::string_view command, Invoke& call);

// "{command key} is not supported by this shell"
std::string unsupported_text(std::string_view area, std::string_view command);

}  // namespace shell::core
