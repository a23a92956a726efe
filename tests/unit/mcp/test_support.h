// Helpers shared by the MCP tests: files, fixtures, and the check that no
// child process of the test is left.
#pragma once

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <optional>
#include <string>
#include <vector>

namespace mcp_test {

inline const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/mcp";
inline const std::string kNode = "/usr/bin/node";

using qv::test::TempDir;

std::optional<std::string> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
void make_dirs(const std::string& path);

using qv::test::ScopedEnv;

// Pids of the processes whose parent is this process (zombies included).
std::vector<int> child_pids();
// Open descriptors of this process.
int open_fd_count();
// True while /proc shows the pid (running or a zombie).
bool pid_exists(int pid);

}  // namespace mcp_test
