// RFC 3339 date-time check ("2026-01-31T09:30:00Z", "...T09:30:00.5+01:00").
// Any thread.
#pragma once

#include "shell/base/result.h"

#include <string_view>

namespace shell::update {

// Nothing when `text` is a valid RFC 3339 date-time, else a text naming the
// fault ("the month 13 is out of range (1 to 12)").
Result<void> check_rfc3339(std::string_view text);

}  // namespace shell::update
