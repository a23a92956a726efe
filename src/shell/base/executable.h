// The running executable's path. Safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <string>

namespace shell {

// The path as it was at the first call; the shell makes that call when it
// starts. After an update replaced the bundle, /proc/self/exe names the
// moved-away (deleted) copy, while the installed bundle, its resources and
// its extensions stay where the application was started from.
Result<std::string> executable_path();

}  // namespace shell
