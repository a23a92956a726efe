// The page command configure_mcp: writes the local MCP server's entry into the
// MCP configuration of each installed AI application, then verifies that the
// server starts and lists its tools. Synchronous; runs on the main thread,
// which it blocks for the file work and up to 8 seconds of verification.
#pragma once

#include "shell/bridge/command.h"
#include "mcp/verify.h"
#include "shell/core/app_handle.h"

#include <optional>
#include <string>
#include <vector>

namespace qv::mcp {

// The name of the entry under "mcpServers".
inline constexpr std::string_view kMcpServerName = "quorvale";

// What happened for one AI application.
struct McpClientResult {
    std::string client;
    bool installed = false;
    bool written = false;
    std::optional<std::string> path;   // when written
    std::optional<std::string> error;  // when installed but not written

    shell::Json to_json() const;
};

// The command's value.
struct McpSetupResult {
    std::vector<McpClientResult> servers;
    bool any_written = false;
    McpVerification verification;

    shell::Json to_json() const;
};

// The advice shown with every result.
extern const std::string_view kMcpSetupNote;

// The command as the command table calls it.
shell::CommandResult configure_mcp(shell::AppHandle app);

// The command given the shell's answer for the resource folder.
shell::CommandResult configure_mcp_in(const shell::Result<std::string>& resource_dir);

}  // namespace qv::mcp
