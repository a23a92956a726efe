/*
 * Routes the dialog plugin's commands: "open" shows the file chooser, "message" and "save" are
 * rejected, and any other command is left unhandled.
 */
#include "shell/plugins/dialog_plugin.h"

namespace shell::dialog {

bool DialogPlugin::handle(std::string_view command, Invoke& call) {
    if (command == "open") {
        open_dialog(call);
        return true;
    }
    if (command == "message" || command == "save") {
        call.reject(Json("plugin:dialog|" + std::string(command) + " is not supported by this shell"));
        return true;
    }
    return false;
}

}  // namespace shell::dialog
