// The deep-link plugin ("deep-link"). For now it answers the pages'
// get_current: the URLs the application was opened with, null when none.
// Main thread only.
#pragma once

#include "shell/app/plugin.h"

namespace shell {

class DeepLinkPlugin final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }
    bool handle(std::string_view command, Invoke& call) override;
};

}  // namespace shell
