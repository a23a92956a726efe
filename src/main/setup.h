// The setup hook: called once by the shell on the main thread when the event
// loop is ready, before any window exists.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/result.h"

namespace qv::app {

shell::Result<void> setup_app(shell::AppHandle& app);

}  // namespace qv::app
