// A free TCP port on the loopback address, chosen by the operating system.
// Safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <cstdint>

namespace qv::sidecar {

// Free only when the probe socket closes; nothing reserves it afterwards.
shell::Result<uint16_t> pick_free_port();

}  // namespace qv::sidecar
