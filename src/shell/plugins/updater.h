// The updater plugin ("updater"). This shell does not yet carry the pages'
// updater commands: each answers "{command} is not supported by this shell".
// Main thread only.
#pragma once

#include "shell/app/plugin.h"

namespace shell {

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return "updater"; }
    bool handle(std::string_view command, Invoke& call) override;
};

}  // namespace shell
