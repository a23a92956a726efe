// The active project and the recent-projects list in "state.json" in the data
// folder. This module is the state file's only writer and only reader.
//
// Calls may come from any thread; overlapping calls are held apart by one
// process-wide lock around the read-modify-replace of the file, so each call
// starts from the state the previous one wrote.
#pragma once

#include "shell/bridge/command.h"
#include "shell/async/task_pool.h"
#include "shell/base/json.h"
#include "shell/base/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv::projects {

// Page command: records `path` as the current project and puts it at the
// front of the recent projects. Null on success.
shell::Task<shell::CommandResult> set_active_project(std::string path);

inline constexpr size_t kMaxRecents = 20;

// The blocking body of set_active_project.
shell::Result<void> write_active_project(const std::string& path);

// The previous state read from the state file's text: an empty object when
// the file could not be read (nullopt), is blank, or is not one JSON document.
shell::Json previous_state(const std::optional<std::string>& file_text);

// The new state from the previous one: the entry for `path` stamped `now` at
// the front, the carried-over recents after it, at most kMaxRecents in all.
shell::Json next_state(const shell::Json& previous, const std::string& path, const std::string& now);

// The state file's bytes: keys sorted, two-space indent, no final newline.
shell::Result<std::string> serialize_state(const shell::Json& state);

}  // namespace qv::projects
