// The application's window-event handler. Called by the shell on the main
// thread for every event of every window.
#pragma once

#include "shell/app/builder.h"
#include "shell/core/window.h"

namespace qv::app {

// On a close request of the main window, takes the local server out of
// SidecarHandle and kills it on the task pool; other windows' close requests
// leave the server running. Never keeps a window open.
void handle_window_event(shell::Window& window, const shell::WindowEvent& event);

}  // namespace qv::app
