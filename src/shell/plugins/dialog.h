// The dialog plugin's folder picker: a native dialog that picks one folder.
//
// A FolderPicker is built, configured and started from any thread. The
// picker itself is shown on the main thread; `pick_folder` returns at once.
// Once the picker closes, the callback runs on a thread of the plugin's own
// with the chosen folder's raw path bytes (not necessarily UTF-8), or nullopt
// when the user cancelled. A callback that can never run (the event loop has
// ended, the picker could not be shown) is destroyed uncalled.
#pragma once

#include "shell/core/app_handle.h"

#include <functional>
#include <optional>
#include <string>

namespace shell::dialog {

class FolderPicker {
public:
    using Callback = std::function<void(std::optional<std::string> raw_path_bytes)>;

    explicit FolderPicker(AppHandle app) : app_(std::move(app)) {}
    FolderPicker& set_title(std::string title) {
        title_ = std::move(title);
        return *this;
    }
    const std::string& title() const { return title_; }
    const AppHandle& app() const { return app_; }

    // Starts the picker; see above for where and when `callback` runs.
    void pick_folder(Callback callback);

private:
    AppHandle app_;
    std::string title_;
};

}  // namespace shell::dialog
