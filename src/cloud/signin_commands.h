// Bodies of the three sign-in page commands. Each blocks on the keyring (or
// the desktop's URL opener); the command table runs them as tasks on the
// shell's task pool, never on the main thread. None takes page arguments.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/json.h"
#include "shell/base/result.h"

namespace qv::cloud {

// Opens the login URL in the default browser; gives the URL as a JSON string.
// "failed to open browser: {}".
shell::Result<shell::Json> sign_in_open_browser(const shell::AppHandle& app);

// The stored session token as a JSON string, or null.
shell::Result<shell::Json> get_signin_token();

// Deletes the session token and the token file; null. Once it has answered,
// no refresh that overlapped it leaves a token file behind.
shell::Result<shell::Json> clear_signin_token();

}  // namespace qv::cloud
