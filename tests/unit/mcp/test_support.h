// Helpers shared by the MCP tests: temporary folders, files, environment
// overrides, and the check that no child process of the test is left.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mcp_test {

inline const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/fixtures/mcp";
inline const std::string kNode = "/usr/bin/node";

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::optional<std::string> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);
void make_dirs(const std::string& path);

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Pids of the processes whose parent is this process (zombies included).
std::vector<int> child_pids();
// Open descriptors of this process.
int open_fd_count();
// True while /proc shows the pid (running or a zombie).
bool pid_exists(int pid);

}  // namespace mcp_test
