// Starting real Node.js servers from fixture scripts, and the URL choice.
#include "sidecar/sidecar_start.h"

#include "sidecar/node_lookup.h"
#include "sidecar/output_readers.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qv::sidecar;

using namespace sidecar_test;

namespace {

// Clears the override so locate_node picks from the built-in list. It also points the fixtures'
// pid file into the temporary folder, so a test can find and watch a server even when that server
// was never registered.
struct Spawn : ::testing::Test {
    TempDir dir;
    std::string pidfile;
    void SetUp() override {
        ::unsetenv("QUORVALE_NODE_PATH");
        pidfile = dir.path() + "/pid";
        ::setenv("QV_FIXTURE_PIDFILE", pidfile.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("QV_FIXTURE_PIDFILE"); }

    // What the registrar received: the child, its port and the number of calls. A successful start
    // calls it exactly once; the failure tests expect no calls.
    struct Registered {
        std::optional<shell::Child> child;
        uint16_t port = 0;
        int calls = 0;
    };
    // Runs spawn_sidecar_with on the pool and waits for it; the registrar captures reg by
    // reference, so reg must outlive the call.
    shell::Result<std::string> start(const std::string& js, Registered& reg) {
        return run_task(spawn_sidecar_with(js, [&](shell::Child c, uint16_t port) {
            reg.child.emplace(std::move(c));
            reg.port = port;
            ++reg.calls;
        }));
    }
};

// Returns the whole file as one string; a file that cannot be opened gives an empty string.
std::string read_all(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Splits NUL-separated /proc text. A trailing NUL adds no empty entry: "a\0b\0" gives {"a", "b"},
// since after "b" the index reaches the size and the loop stops.
std::vector<std::string> split0(const std::string& s) {
    std::vector<std::string> v;
    for (size_t b = 0; b < s.size();) {
        size_t e = s.find('\0', b);
        if (e == std::string::npos) e = s.size();
        v.push_back(s.substr(b, e - b));
        b = e + 1;
    }
    return v;
}

// Fetches / through a separate node process that writes the body to a per-process temporary file;
// a nonzero exit gives an empty string.
std::string http_get_root(uint16_t port) {
    std::string out = "/tmp/qv-sidecar-get-" + std::to_string(::getpid());
    std::string cmd = "/usr/bin/node -e \"require('http').get('http://127.0.0.1:" + std::to_string(port) +
                      "/', r => { let b=''; r.on('data', d => b += d); r.on('end', () => process.stdout.write(b)); })\" > " + out;
    if (std::system(cmd.c_str()) != 0) return {};
    std::string body = read_all(out);
    std::filesystem::remove(out);
    return body;
}

}  // namespace

// The tests watch servers end through /proc: a process seen through an open
// stat file is running, then a zombie once killed, then gone once reaped,
// even when it is reaped between the open and the read.
TEST(ProcState, RunningThenZombieThenGoneEvenWhenReapedAfterTheOpen) {
    // Kills a sleeping child, polls for up to 10 seconds until it is a zombie, then reaps it.
    // After the reap, the stat file opened while it ran must read as gone, and so must a fresh
    // lookup.
    shell::Command c;
    c.program = "/bin/sleep";
    c.args = {"60"};
    auto child = shell::spawn_process(c);
    ASSERT_TRUE(child.ok()) << child.error();
    const std::string stat = "/proc/" + std::to_string(child->pid()) + "/stat";
    int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(proc_state(child->pid()), "");
    EXPECT_NE(proc_state(child->pid()), "Z");
    ASSERT_TRUE(child->kill().ok());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proc_state(child->pid()) != "Z" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(proc_state(child->pid()), "Z");
    ASSERT_TRUE(child->wait().ok());
    EXPECT_EQ(proc_state_from(fd), "");
    ::close(fd);
    EXPECT_EQ(proc_state(child->pid()), "");
}

TEST_F(Spawn, ReadyServerIsRegisteredWithItsPortAndRunsAsDescribed) {
    Registered reg;
    std::string js = fixture("ready.js");
    auto url = start(js, reg);
    ASSERT_TRUE(url.ok()) << url.error();
    ASSERT_EQ(reg.calls, 1);
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(reg.port));
    int pid = reg.child->pid();

    // Program and its single argument, working folder, added variables, stdin.
    EXPECT_EQ(split0(read_all("/proc/" + std::to_string(pid) + "/cmdline")),
              (std::vector<std::string>{*locate_node(), js}));
    // The working folder is the script's folder.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
              std::filesystem::path(js).parent_path());
    auto env = split0(read_all("/proc/" + std::to_string(pid) + "/environ"));
    // Only presence is checked, because the environment also holds inherited variables.
    for (const auto& kv : {"PORT=" + std::to_string(reg.port), std::string("HOSTNAME=127.0.0.1"),
                           std::string("QUORVALE_DESKTOP=1")})
        EXPECT_NE(std::find(env.begin(), env.end(), kv), env.end()) << kv;
    // Stdin is inherited: the server's fd 0 resolves to the same target as this process's fd 0.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"),
              std::filesystem::read_symlink("/proc/self/fd/0"));
    EXPECT_NE(http_get_root(reg.port).find("fixture server"), std::string::npos);

    // kill_sidecar must reap as well as kill, so no /proc entry is left.
    run_task(kill_sidecar(std::move(*reg.child)));
    EXPECT_TRUE(proc_state(pid).empty());
}

// The error is made of the reason, the node path and each stderr line as written, with quotes and
// backslash unchanged. The pid file lets the test check that the failed server was reaped rather
// than left as a zombie.
TEST_F(Spawn, ServerThatExitsAtOnceGivesItsStderrLines) {
    Registered reg;
    auto url = start(fixture("exit_at_once.js"), reg);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(reg.calls, 0);
    EXPECT_EQ(url.error(), "Sidecar exited before reporting ready.\n\nNode binary: " + *locate_node() +
                               "\n\nLast lines from sidecar:\n"
                               "stderr> Error: Cannot find module <next/dist/server>\n"
                               "stderr>     at \"quoted\" \\ path\n");
    auto pid = read_pid_file(pidfile);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(wait_gone(*pid)) << "zombie or orphan left: " << proc_state(*pid);
}

// The two pipes are read apart: a server's last error line, written after its
// standard output ended, is still in the text.
TEST_F(Spawn, ErrorLinesWrittenAsTheOutputEndsAreInTheText) {
    ::setenv("QV_FIXTURE_STEPS", R"([["out","starting"],["closeout"],["err","Error: late failure"]])", 1);
    ::setenv("QV_FIXTURE_GAP_MS", "150", 1);
    // The fixture reads its steps from the inherited environment; they are unset right after the
    // start so that later tests do not see them.
    Registered reg;
    auto url = start(fixture("scripted.js"), reg);
    ::unsetenv("QV_FIXTURE_STEPS");
    ::unsetenv("QV_FIXTURE_GAP_MS");
    // Stdout closes 150 ms before the error line is written, yet the line is in the text, so the
    // start also waits for stderr to end.
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), "Sidecar exited before reporting ready.\n\nNode binary: " + *locate_node() +
                               "\n\nLast lines from sidecar:\n"
                               "stdout> starting\n"
                               "stderr> Error: late failure\n");
}

// The hex step writes bytes that are not UTF-8, which ends stdout reading, so the marker after it
// is missed. The start fails with the exited reason, the line before the bad bytes is kept, and
// the server must afterwards be gone.
TEST_F(Spawn, NonUtf8StdoutBeforeReadyCountsAsEnded) {
    ::setenv("QV_FIXTURE_STEPS", R"([["out","hi"],["outhex","c3 28"],["out","\u2713 Ready in 1ms"],["stay"]])", 1);
    Registered reg;
    auto url = start(fixture("scripted.js"), reg);
    ::unsetenv("QV_FIXTURE_STEPS");
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().rfind("Sidecar exited before reporting ready.\n\n", 0), 0u) << url.error();
    EXPECT_NE(url.error().find("stdout> hi\n"), std::string::npos);
    auto pid = read_pid_file(pidfile);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(wait_gone(*pid)) << "still running after a failed start";
}

// This test takes at least 30 seconds. The kept lines include a "Local:" line without an http
// address, which does not count as ready.
TEST_F(Spawn, ServerThatNeverGetsReadyIsKilledAfter30s) {
    Registered reg;
    auto t0 = std::chrono::steady_clock::now();
    auto url = start(fixture("never_ready.js"), reg);
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(reg.calls, 0);
    EXPECT_EQ(url.error(), "Sidecar didn't report ready within 30s.\n\nNode binary: " + *locate_node() +
                               "\n\nLast lines from sidecar:\nstdout> compiling...\nstdout> Local: still waiting\n");
    EXPECT_GE(waited, std::chrono::seconds(30));
    auto pid = read_pid_file(pidfile);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(wait_gone(*pid));
}

// Three failures before any output, none of which calls the registrar. The first is an override
// naming a missing path. The second is a folder, which passes the lookup but fails at spawn with
// the OS error text. The third is a script path with no folder part.
TEST_F(Spawn, FailuresBeforeAnyOutput) {
    Registered reg;
    ::setenv("QUORVALE_NODE_PATH", (dir.path() + "/no-node").c_str(), 1);
    auto r = start(fixture("ready.js"), reg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "QUORVALE_NODE_PATH points at a missing file: " + dir.path() + "/no-node");

    // A folder passes the lookup but cannot be run.
    ::setenv("QUORVALE_NODE_PATH", dir.path().c_str(), 1);
    r = start(fixture("ready.js"), reg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to spawn node sidecar: Permission denied (os error 13)");

    ::setenv("QUORVALE_NODE_PATH", "/usr/bin/node", 1);
    r = start("server.js", reg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "server.js has no parent dir");
    EXPECT_EQ(reg.calls, 0);
    ::unsetenv("QUORVALE_NODE_PATH");
}

// A set URL is returned as is and nothing is spawned. An empty URL still counts as set. A URL that
// is not UTF-8 counts as unset. The port value is pasted in unchecked, even when it is non-numeric
// or empty. Only when both are unset is the spawner called, with the resolved script path.
TEST(ResolveAppUrl, EnvironmentRules) {
    struct Case {
        const char* url;   // QUORVALE_URL, null for unset
        const char* port;  // QUORVALE_SIDECAR_PORT
        std::string want;
        bool spawned;
    } cases[] = {
        {"http://example.test/x", "4000", "http://example.test/x", false},
        {"", nullptr, "", false},
        {"\xff", "4000", "http://127.0.0.1:4000", false},  // not UTF-8: unset
        {nullptr, "4000", "http://127.0.0.1:4000", false},
        {nullptr, "abc", "http://127.0.0.1:abc", false},
        {nullptr, "", "http://127.0.0.1:", false},
        {nullptr, nullptr, "spawned:/r/resources/web/server.js", true},
    };
    for (auto& c : cases) {
        c.url ? ::setenv("QUORVALE_URL", c.url, 1) : ::unsetenv("QUORVALE_URL");
        c.port ? ::setenv("QUORVALE_SIDECAR_PORT", c.port, 1) : ::unsetenv("QUORVALE_SIDECAR_PORT");
        bool spawned = false;
        auto r = run_task(resolve_app_url_with(
            [] { return shell::Result<std::string>("/r/resources/web/server.js"); },
            [&](std::string js) -> shell::Task<shell::Result<std::string>> {
                spawned = true;
                co_return "spawned:" + js;
            }));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, c.want);
        EXPECT_EQ(spawned, c.spawned) << c.want;
    }
    ::unsetenv("QUORVALE_URL");
    ::unsetenv("QUORVALE_SIDECAR_PORT");
    // When the script path cannot be resolved, its error is returned unchanged and the spawner is
    // never called.
    bool spawned = false;
    auto r = run_task(resolve_app_url_with([] { return shell::Result<std::string>(shell::err("no script")); },
                                           [&](std::string) -> shell::Task<shell::Result<std::string>> {
                                               spawned = true;
                                               co_return "x";
                                           }));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no script");
    EXPECT_FALSE(spawned);
}
