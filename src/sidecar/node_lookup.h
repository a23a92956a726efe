// Finding the Node.js executable. Read afresh on every call: the environment
// override and the file system are probed each time, nothing is cached.
// Safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::sidecar {

// The Node.js executable: QUORVALE_NODE_PATH when set (its value alone), else
// the first of the built-in candidates that exists.
shell::Result<std::string> locate_node();

// The built-in candidates, in probing order.
std::span<const std::string_view> node_candidates();

// locate_node with the candidate list given (tests probe a list of their own).
shell::Result<std::string> locate_node_among(std::span<const std::string_view> candidates);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_unicode(const char* name);

}  // namespace qv::sidecar
