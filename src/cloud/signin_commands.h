// Bodies of the three sign-in page commands. None takes page arguments.
// sign_in_open_browser blocks on the desktop's URL opener (the command table
// runs it on the shell's task pool); the keyring commands answer through
// `done` once the keyring has, on the keyring's own thread (or at once on the
// calling thread), so no thread waits for them: calls from any thread.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/json.h"
#include "shell/base/result.h"

#include <functional>

namespace qv::cloud {

using CommandDone = std::function<void(shell::Result<shell::Json>)>;

// Opens the login URL in the default browser; gives the URL as a JSON string.
// "failed to open browser: {}".
shell::Result<shell::Json> sign_in_open_browser(const shell::AppHandle& app);

// The stored session token as a JSON string, or null.
void get_signin_token(CommandDone done);

// Deletes the session token and the token file; null. A sign-in link that
// arrived before it stores nothing, and once it has answered, no refresh that
// overlapped it leaves a token file behind.
void clear_signin_token(CommandDone done);

// The same two, blocking the calling thread until they answer.
shell::Result<shell::Json> get_signin_token();
shell::Result<shell::Json> clear_signin_token();

}  // namespace qv::cloud
