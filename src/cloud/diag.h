// Diagnostic lines of the sign-in on standard error, "[quorvale] " first;
// whole lines, so the refresh threads' lines never mix. Safe from any thread.
#pragma once

#include "shell/base/diag_line.h"

#include <string_view>

namespace qv::cloud {

inline void diag_line(std::string_view text) { shell::diag_line("[quorvale] ", text); }

}  // namespace qv::cloud
