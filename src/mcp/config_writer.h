// Merging the local MCP server's entry into an AI application's MCP
// configuration file, and the table of supported applications.
// Plain file work; called on the main thread by configure_mcp, but nothing
// here keeps state, so any thread may call it.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"

#include <string>
#include <vector>

namespace qv::mcp {

// One supported AI application, located in the user's home folder.
struct Target {
    std::string label;        // display name, reported as "client"
    std::string detect_dir;   // the application counts as installed when this exists
    std::string config_path;  // its MCP configuration file
    bool typed = false;       // its entry also carries "type": "stdio"
};

// The three applications in their fixed order, under `home`.
std::vector<Target> build_targets(const std::string& home);

// Sets "mcpServers"."quorvale" of the file at `config_path` to `entry`,
// removes "mcpServers"."quorvale-local" and keeps everything else. The file is
// replaced through "<name>.json.qvtmp" (flushed to disk, then renamed), so a
// reader sees the old or the new document. On any failure the file is left as
// it was and the error text names the failing step.
shell::Result<void> write_mcp_server_entry(const std::string& config_path, const shell::Json& entry);

// The sibling temporary path: the extension replaced by "json.qvtmp".
std::string temporary_path_for(const std::string& config_path);

}  // namespace qv::mcp
