// CommandResult: every command's outcome. A value becomes the page call's
// result as JSON (no value: null); an error text fails the call unchanged.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"

using CommandResult = shell::Result<shell::Json>;
