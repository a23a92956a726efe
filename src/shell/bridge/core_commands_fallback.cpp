/*
 * Claims no command in any area, so every call gets false.
 */
#include "shell/bridge/core_commands.h"

namespace shell {
bool handle_core_command(std::string_view, std::string_view, Invoke&) { return false; }
}  // namespace shell
