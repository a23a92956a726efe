#include "shell/plugins/updater.h"

namespace shell {

bool UpdaterPlugin::handle(std::string_view command, Invoke& call) {
    if (command != "check" && command != "download" && command != "download_and_install" && command != "install")
        return false;
    call.reject(Json("plugin:updater|" + std::string(command) + " is not supported by this shell"));
    return true;
}

}  // namespace shell
