#include "shell/plugins/deep_link.h"

#include "shell/app/app_core.h"

namespace shell {

bool DeepLinkPlugin::handle(std::string_view command, Invoke& call) {
    if (command != "get_current") return false;
    AppCore* core = call.app.core();
    if (!core || core->opened_urls.empty()) {
        call.resolve(nullptr);
        return true;
    }
    Json urls = Json::array();
    for (const auto& u : core->opened_urls) urls.push_back(u);
    call.resolve(std::move(urls));
    return true;
}

}  // namespace shell
