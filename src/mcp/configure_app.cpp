// Kept apart from configure.cpp so that tests of the command link without the
// application shell.
#include "mcp/configure.h"

namespace qv::mcp {

shell::CommandResult configure_mcp(shell::AppHandle app) { return configure_mcp_in(app.resource_dir()); }

}  // namespace qv::mcp
