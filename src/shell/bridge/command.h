// The outcome of a page command and the answer it becomes: a value resolves
// the page's call as JSON (no value: null), an error text rejects it as a JSON
// string, unchanged. Used by the shell's own commands and the application's.
// Any thread (an Invoke is answered at most once, by whoever holds it).
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/core/invoke.h"

namespace shell {

using CommandResult = Result<Json>;

// Resolves the call with the value, or rejects it with the error text.
void reply(Invoke& call, CommandResult result);

}  // namespace shell
