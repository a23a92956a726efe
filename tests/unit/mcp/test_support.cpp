/*
 * Helpers shared by the MCP tests. read_bytes and write_bytes move files byte for byte, and
 * read_bytes tells a missing or unopenable file (nullopt) from an empty one. make_dirs creates
 * nested folders. child_pids, open_fd_count and pid_exists read /proc, so those three work only
 * where /proc exists.
 */
#include "test_support.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace mcp_test {

std::optional<std::string> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that can't be opened gives nullopt. The tests compare that against an optional
    // "before", so one comparison checks both that a file exists and what bytes it holds.
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // trunc replaces any earlier content in full. Failures to open or write are not reported.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

std::vector<int> child_pids() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    const int self = ::getpid();
    while (auto* e = ::readdir(d)) {
        // atoi gives 0 for names that aren't numbers, such as "self", so only process folders get
        // past the next check.
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(f, stat);
        // The command name may hold blanks; fields after its ")" are fixed.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // close + 2 skips the ")" and the blank after it. The fields that follow are the state
        // character and then the parent pid.
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

int open_fd_count() {
    int n = 0;
    // The iterator holds its own descriptor open while listing, so that descriptor is counted too.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool pid_exists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace mcp_test
