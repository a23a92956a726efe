// Helpers for the sidecar tests: running pool tasks to completion, fixture
// paths, and looking at processes through /proc.
#pragma once

#include "shell/async/task_pool.h"
#include "support/temp_dir.h"

#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sidecar_test {

// Runs the task on the pool and waits for its value (wrapped, since the
// future needs a default-constructible value and Result has none).
template <class T>
T run_task(shell::Task<T> t) {
    auto wrap = [](shell::Task<T> inner) -> shell::Task<std::optional<T>> { co_return co_await std::move(inner); };
    return *boost::asio::co_spawn(shell::task_executor(), wrap(std::move(t)), boost::asio::use_future).get();
}
inline void run_task(shell::Task<void> t) {
    boost::asio::co_spawn(shell::task_executor(), std::move(t), boost::asio::use_future).get();
}

inline std::string fixture(const char* name) { return std::string(QV_SOURCE_DIR "/tests/fixtures/sidecar/") + name; }

// The state letter ('Z' for a zombie) from an open /proc/PID/stat; empty
// when the process is gone. A process that ends and is reaped after the open
// makes the read fail (ESRCH), which counts as gone: read(2) here, since a
// stream's read throws on it.
inline std::string proc_state_from(int fd) {
    std::string all;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    auto p = all.rfind(')');
    if (p == std::string::npos || p + 2 >= all.size()) return {};
    return std::string(1, all[p + 2]);
}

// The process's state letter from /proc ('Z' for a zombie); empty when gone.
inline std::string proc_state(int pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string state = proc_state_from(fd);
    ::close(fd);
    return state;
}

// True when the process is gone entirely (neither running nor a zombie) within the limit.
inline bool wait_gone(int pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (proc_state(pid).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::optional<int> read_pid_file(const std::string& path,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(path);
        int pid = 0;
        if (f >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

using qv::test::TempDir;

}  // namespace sidecar_test
