// The JSON facility: nlohmann::json, whose objects keep their keys sorted.
#pragma once

#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::json;
}
