// The dialog plugin ("dialog"): the pages' file and folder chooser
// ("plugin:dialog|open"). The native folder picker for the application's own
// code is shell::dialog::FolderPicker (dialog.h). Main thread only.
#pragma once

#include "shell/core/plugin.h"

namespace shell::dialog {

class DialogPlugin final : public Plugin {
public:
    std::string_view name() const override { return "dialog"; }
    bool handle(std::string_view command, Invoke& call) override;
};

// "plugin:dialog|open" with the options {directory, multiple, title,
// defaultPath, filters: [{name, extensions}]}, given as the member "options"
// or as the arguments themselves. Answers the chosen path (a list of paths
// with multiple), or null when the user cancelled.
void open_dialog(Invoke& call);

}  // namespace shell::dialog
