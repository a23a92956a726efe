// The embedded assets table generated at build time: the start page, stored
// Brotli-compressed, with its (empty) policy hash lists. Read-only; any thread.
#pragma once

#include "shell/core/app_context.h"

namespace qv::app {

const shell::EmbeddedAssets& embedded_assets();

}  // namespace qv::app
