// Arguments of the shell's own page commands, taken by key from the call with
// the same texts as the application's commands get ("invalid args `{}` for
// command `{}`: {}"). Pure functions; any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/bridge/invoke.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::core_args {

// The member, or null when the arguments are bytes, not an object, or lack it.
const Json* find(const InvokeBody& body, std::string_view key);

// Required members.
Result<std::string> string(const Invoke& call, std::string_view key);
Result<double> number(const Invoke& call, std::string_view key);
Result<int64_t> integer(const Invoke& call, std::string_view key);
Result<std::vector<std::string>> strings(const Invoke& call, std::string_view key);
// Optional members: missing or null give nullopt.
Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key);
Result<std::optional<bool>> optional_bool(const Invoke& call, std::string_view key);
// Any JSON value; missing gives null.
Result<Json> any(const Invoke& call, std::string_view key);

// Answers the call with a value or the error text.
void reply(Invoke& call, Result<Json> r);

}  // namespace shell::core_args
