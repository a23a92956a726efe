// Diagnostic lines of the local server's start, its output readers and its
// reaper: whole lines, safe from any thread.
#pragma once

#include "shell/base/diag_line.h"

namespace qv::sidecar {

using shell::diag_line;

}  // namespace qv::sidecar
