// The real application under Xvfb with fixture servers in its resource
// folder: it navigates to a ready server, reports a failed one, starts none
// when the environment names the URL, and leaves no server behind when a
// window is closed or the application is ended.
#include "shell/process/child.h"
#include "shell/process/line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string proc_state(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto p = all.rfind(')');
    return p == std::string::npos || p + 2 >= all.size() ? std::string() : std::string(1, all[p + 2]);
}

// Gone: neither running nor a zombie (orphans come to this process, which reaps them).
bool wait_gone(int pid, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st;
        ::waitpid(pid, &st, WNOHANG);
        if (proc_state(pid).empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct App : ::testing::Test {
    std::string dir, display;
    std::optional<shell::Child> xvfb, app;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::thread reader;

    void SetUp() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        char tmpl[] = "/tmp/qv-sidecar-e2e-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir + "/home");
        for (int n = 100 + ::getpid() % 400;; ++n) {
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            display = ":" + std::to_string(n);
            shell::Command x{"/usr/bin/Xvfb", {display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}};
            x.out = x.err = shell::Stdio::Null;
            xvfb.emplace(std::move(shell::spawn(x)).value());
            break;
        }
        for (int i = 0; i < 300 && !fs::exists("/tmp/.X11-unix/X" + display.substr(1)); ++i)
            std::this_thread::sleep_for(10ms);
    }
    void TearDown() override { stop_app(); }
    // Ends the application by its id, so dbus-run-session ends its bus and exits.
    void stop_app() {
        if (app) {
            if (int pid = app_pid(); pid > 0) ::kill(pid, SIGKILL);
            (void)app->wait();
            app.reset();
        }
        if (reader.joinable()) reader.join();
    }
    // The application itself: the child of dbus-run-session that runs our copy.
    int app_pid() {
        std::ifstream kids("/proc/" + std::to_string(app->pid()) + "/task/" + std::to_string(app->pid()) + "/children");
        for (int k; kids >> k;) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(k) + "/exe", ec) == fs::path(dir + "/app/quorvale")) return k;
        }
        return -1;
    }
    ~App() override {
        xvfb.reset();
        fs::remove_all(dir);
    }

    // The application copied into a folder whose resources/web/server.js is the fixture.
    void start(const char* fixture_name, std::vector<std::pair<std::string, std::string>> env = {}) {
        fs::create_directories(dir + "/app/resources/web");
        fs::copy_file(QV_APP_BINARY, dir + "/app/quorvale", fs::copy_options::overwrite_existing);
        if (fixture_name)
            fs::copy_file(std::string(QV_SOURCE_DIR "/tests/fixtures/sidecar/") + fixture_name,
                          dir + "/app/resources/web/server.js", fs::copy_options::overwrite_existing);
        shell::Command c{"/usr/bin/dbus-run-session", {"--", dir + "/app/quorvale"}};
        c.env = {{"DISPLAY", display},
                 {"HOME", dir + "/home"},
                 {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                 {"QV_FIXTURE_PIDFILE", dir + "/server.pid"}};
        for (auto& kv : env) c.env.push_back(kv);
        c.err = shell::Stdio::Piped;
        c.out = shell::Stdio::Null;
        app.emplace(std::move(shell::spawn(c)).value());
        reader = std::thread([this, fd = std::move(*app->take_stderr())]() mutable {
            shell::LineReader r(std::move(fd));
            std::string l;
            while (r.next(l) == shell::ReadStatus::Line) {
                std::lock_guard lk(mu);
                lines.push_back(l);
                cv.notify_all();
            }
        });
    }

    // The first stderr line matching `re`, waited for.
    std::optional<std::string> wait_line(const std::string& re, std::chrono::milliseconds limit = 20000ms) {
        std::regex rx(re);
        std::unique_lock lk(mu);
        std::optional<std::string> hit;
        cv.wait_for(lk, limit, [&] {
            for (auto& l : lines)
                if (std::regex_search(l, rx)) return hit = l, true;
            return false;
        });
        return hit;
    }
    bool saw(const std::string& needle) {
        std::lock_guard lk(mu);
        for (auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    int server_pid() {
        for (int i = 0; i < 500; ++i) {
            std::ifstream f(dir + "/server.pid");
            int pid = 0;
            if (f >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    int close_windows(const char* title) {
        std::string cmd = "DISPLAY=" + display + " " QV_CLOSE_WINDOW " '" + title + "' >/dev/null";
        return std::system(cmd.c_str());
    }
};

}  // namespace

TEST_F(App, ReadyServerIsShownAndAWindowCloseStopsIt) {
    start("ready.js");
    auto nav = wait_line(R"(^\[quorvale\] navigating to http://127\.0\.0\.1:\d+$)");
    ASSERT_TRUE(nav) << "no navigation line";
    int server = server_pid();
    ASSERT_GT(server, 0);
    // The window loads the server's root page (the fixture logs requests).
    ASSERT_TRUE(wait_line(R"(^\[sidecar\] GET /$)")) << "the main window did not load the server's page";
    EXPECT_NE(proc_state(server), "");

    ASSERT_EQ(close_windows("Quorvale"), 0);
    EXPECT_TRUE(wait_gone(server)) << "server left running after the close request";
    auto st = app->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

TEST_F(App, ServerThatExitsAtOnceIsReported) {
    start("exit_at_once.js");
    auto failed = wait_line(R"(^\[quorvale\] sidecar failed: Sidecar exited before reporting ready\.$)");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(wait_line(R"(^stderr> Error: Cannot find module <next/dist/server>$)"));
    EXPECT_TRUE(wait_gone(server_pid()));
    EXPECT_FALSE(saw("[quorvale] navigating to"));
}

TEST_F(App, EnvironmentUrlStartsNoServer) {
    start("ready.js", {{"QUORVALE_URL", ""}, {"QUORVALE_SIDECAR_PORT", "1"}});
    ASSERT_TRUE(wait_line(R"(^\[quorvale\] navigating to $)"));
    std::this_thread::sleep_for(1000ms);
    EXPECT_FALSE(fs::exists(dir + "/server.pid"));
    EXPECT_FALSE(saw("spawning sidecar"));
    EXPECT_FALSE(saw("sidecar failed"));
}

TEST_F(App, NoNodeGivesTheLookupTextAlone) {
    start("ready.js", {{"QUORVALE_NODE_PATH", "/nonexistent/node"}});
    EXPECT_TRUE(wait_line(R"(^\[quorvale\] sidecar failed: QUORVALE_NODE_PATH points at a missing file: /nonexistent/node$)"));
    EXPECT_FALSE(saw("spawning sidecar"));
}

TEST_F(App, EndingTheApplicationLeavesNoServer) {
    for (int sig : {SIGTERM, SIGKILL}) {
        start("ready.js");
        ASSERT_TRUE(wait_line(R"(^\[quorvale\] navigating to )"));
        int server = server_pid();
        ASSERT_GT(server, 0);
        int pid = app_pid();
        ASSERT_GT(pid, 0);
        ::kill(pid, sig);
        EXPECT_TRUE(wait_gone(server)) << "server outlived the application (signal " << sig << ")";
        stop_app();
        fs::remove(dir + "/server.pid");
        lines.clear();
    }
}
