// Helpers shared by the project tests: a fresh folder, HOME pointed at it,
// whole-file reads and a task runner.
#pragma once

#include "shell/async/task_pool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

namespace projects_test {

namespace fs = std::filesystem;

using qv::test::TempDir;

// Points HOME at a folder (and unsets USERPROFILE) for the test's lifetime.
class HomeAt {
public:
    explicit HomeAt(const std::string& home) : home_("HOME", home), profile_("USERPROFILE", std::nullopt) {}

private:
    qv::test::ScopedEnv home_, profile_;
};

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

inline std::string fixture(const std::string& name) {
    auto text = read_file(std::string(QV_SOURCE_DIR) + "/tests/fixtures/projects/" + name);
    if (!text) throw std::runtime_error("missing fixture " + name);
    return *text;
}

// Starts a task on the shell's pool; the future gives its value. (A future
// needs a default-constructible value, which Result is not, hence optional.)
template <class T>
std::future<std::optional<T>> start_task(shell::Task<T> task) {
    auto wrap = [](shell::Task<T> t) -> shell::Task<std::optional<T>> { co_return co_await std::move(t); };
    return boost::asio::co_spawn(shell::task_executor(), wrap(std::move(task)), boost::asio::use_future);
}

// Runs a task on the shell's pool and waits for its value.
template <class T>
T run_task(shell::Task<T> task) {
    return *start_task(std::move(task)).get();
}

}  // namespace projects_test
