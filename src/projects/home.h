// The user's home folder, the data folder inside it, and the UTC timestamp
// text that the recent-projects list stamps its entries with.
// Stateless: safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::projects {

// HOME when set, valid UTF-8 and not empty, else USERPROFILE the same way,
// else "Couldn't resolve $HOME / %USERPROFILE%.". Read afresh on every call.
shell::Result<std::string> dirs_home();

// The current instant as "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds).
std::string chrono_now_iso();

// The same text for a given count of seconds since the Unix epoch; counts
// before the epoch give the epoch itself. Years past 9999 get more digits.
std::string iso_from_unix_seconds(int64_t seconds);

// Name of the data folder inside the home folder.
inline constexpr std::string_view kDataDirName = ".quorvale";

// `base` joined with `name` by one "/" (none added when `base` already ends with one).
std::string join_path(std::string_view base, std::string_view name);

}  // namespace qv::projects
