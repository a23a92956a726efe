// The outcome of a page command and the answer it becomes: a value resolves
// the page's call as JSON (no value: null), an error text rejects it as a JSON
// string, unchanged. Used by the shell's own commands and the application's.
// Any thread (an Invoke is answered at most once, by whoever holds it).
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/core/invoke.h"

#include <functional>

namespace shell {

using CommandResult = Result<Json>;

// Resolves the call with the value, or rejects it with the error text.
void reply(Invoke& call, CommandResult result);

// Runs `work` with the call on a detached thread of its own, for a command
// that waits on the network or on the user for as long as it takes, so that
// it never holds the pool the other commands share. `work` answers the call;
// when no thread can be started the call fails with "failed to spawn thread".
void answer_on_own_thread(Invoke call, std::function<void(Invoke&)> work);

}  // namespace shell
