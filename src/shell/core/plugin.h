// A plugin of the shell: initialised in the order it was added, and handed the
// page commands under "plugin:{name}|".
#pragma once

#include "shell/core/app_handle.h"
#include "shell/core/invoke.h"

#include <string_view>

namespace shell {

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called on the main thread once the application exists, before setup.
    virtual Result<void> initialize(const AppHandle&) { return {}; }
    // A page command "plugin:{name}|{command}" that passed the permission check.
    // Gives false when the plugin has no such command.
    virtual bool handle(std::string_view command, Invoke& call) {
        (void)command;
        (void)call;
        return false;
    }
};

}  // namespace shell
