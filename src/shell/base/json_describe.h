// How a JSON reader describes values in its mismatch texts, e.g.
// "invalid type: integer `5`, expected a string".
#pragma once

#include "shell/base/json.h"

#include <string>
#include <string_view>

namespace shell {

// "integer `5`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "sequence", "map".
std::string describe_json_value(const Json& v);

// "invalid type: {found}, expected {expected}".
std::string invalid_type_text(const Json& found, std::string_view expected);

}  // namespace shell
