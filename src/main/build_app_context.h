// The application context, built once at start on the context-loading thread
// from the data generated at build time out of config/.
#pragma once

#include "shell/core/app_context.h"
#include "shell/base/result.h"

#include <string_view>

namespace qv::app {

// Parses the development URL and the version, compiles every grant pattern
// once and assembles the context. A failure here ends start-up.
shell::Result<shell::AppContext> build_app_context(const shell::EmbeddedAssets& assets);

// MAJOR.MINOR.PATCH[-PRE][+BUILD], numbers without leading zeros.
shell::Result<shell::SemVer> parse_semver(std::string_view text);

}  // namespace qv::app
