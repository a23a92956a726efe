// Deep links on the desktop: the application installed into the test's home as
// a person installs it (bundle, desktop entry, default handler of quorvale:),
// links opened through the desktop's own opener (gio) and on the command line,
// and what the native listener and the main window's page see of them.
#include "../projects/page_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <csignal>
#include <sstream>
#include <sys/wait.h>

namespace {

using namespace e2e;
using shell::Json;

// The deliveries the test host's native listener wrote, one JSON array a line.
std::vector<Json> deliveries(const std::string& log) {
    std::vector<Json> out;
    std::istringstream is(read_file(log));
    std::string line;
    while (std::getline(is, line)) out.push_back(Json::parse(line, nullptr, false));
    return out;
}

bool wait_for_deliveries(const std::string& log, size_t n, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (deliveries(log).size() < n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool wait_for_count(const std::string& exe, size_t n, std::chrono::milliseconds limit = 15s) {
    auto deadline = Clock::now() + limit;
    while (processes_running(exe).size() != n) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// `gio open URL` in the desktop, with its output discarded (an application it
// starts inherits it and would hold a pipe open); gives gio's exit status.
int gio_open(const Desktop& desk, const std::string& url, const Environment& extra = {}) {
    shell::Command c;
    c.program = "/usr/bin/gio";
    c.args = {"open", url};
    c.env = desk.env().vars;
    for (auto& kv : extra.vars) c.env.push_back(kv);
    c.out = shell::Stdio::Null;
    c.err = shell::Stdio::Null;
    auto ch = shell::spawn_process(c);
    if (!ch) return -1;
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto r = ch->try_wait();
        if (!r) return -1;
        if (*r) return WIFEXITED(**r) ? WEXITSTATUS(**r) : -1;
        std::this_thread::sleep_for(20ms);
    }
    return -1;  // the Child kills it on destruction
}

Json current(PageDriver& page) {
    auto a = page.answer(page.send("plugin:deep-link|get_current"));
    if (!a || !a->value("ok", false)) return Json("no answer: " + (a ? a->dump() : std::string("none")));
    return (*a)["value"];
}

struct Installed {
    Desktop desk;
    PageDriver page{desk};
    TempDir dir{"qv-deeplink"};
    std::string exe = install_bundle(desk, test_host_binary());
    std::string log = dir / "deliveries.jsonl";

    Environment app_env() const {
        Environment e = page.app_env();
        e.set("QV_TEST_DEEPLINK_LOG", log);
        return e;
    }
};

TEST(DeepLinkInstall, TheDesktopKnowsTheBundleAsTheSchemesHandler) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    std::string data = t.desk.home() + "/.local/share";
    EXPECT_EQ(t.exe, data + "/quorvale/Quorvale.app/Contents/MacOS/quorvale");
    EXPECT_TRUE(exists(data + "/quorvale/Quorvale.app/Contents/Resources/resources/web/server.js"));
    EXPECT_FALSE(exists(data + "/quorvale/Quorvale.app/Contents/Resources/resources/.stamp"));
    std::string entry = read_file(data + "/applications/quorvale.desktop");
    EXPECT_NE(entry.find("\nExec=" + t.exe + " %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorvale;\n"), std::string::npos) << entry;
    EXPECT_TRUE(exists(data + "/icons/hicolor/128x128/apps/quorvale.png"));
    // What the desktop's opener resolves, from the test's folders alone.
    std::string mime = t.desk.run({"/usr/bin/gio", "mime", "x-scheme-handler/quorvale"});
    EXPECT_NE(mime.find("Default application for \u201cx-scheme-handler/quorvale\u201d: quorvale.desktop"),
              std::string::npos)
        << mime;

    // Installing again replaces the bundle as a whole: nothing of the old one stays.
    write_file(data + "/quorvale/Quorvale.app/Contents/Resources/resources/stale.txt", "old");
    EXPECT_EQ(install_bundle(t.desk, test_host_binary()), t.exe);
    EXPECT_FALSE(exists(data + "/quorvale/Quorvale.app/Contents/Resources/resources/stale.txt"));
    EXPECT_TRUE(exists(t.exe));
}

TEST(DeepLinkInstall, SomethingThatIsNotABundleIsNotReplaced) {
    Desktop desk;
    std::string target = desk.home() + "/.local/share/quorvale/Quorvale.app";
    write_file(target + "/notes.txt", "mine");
    EXPECT_EQ(install_bundle(desk, test_host_binary()), "");
    EXPECT_EQ(read_file(target + "/notes.txt"), "mine");
}

TEST(DeepLink, OpenedWhileRunningReachesTheRunningInstance) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    App app(t.desk, t.exe, t.app_env());
    ASSERT_TRUE(app.wait_for_line("[test-host] deep-link listener registered"));
    ASSERT_TRUE(t.page.wait_loaded());
    EXPECT_EQ(current(t.page), Json(nullptr));
    ASSERT_TRUE(app.wait_for_window("Quorvale"));

    // Through the desktop: gio finds the handler in the test's XDG folders and
    // starts the installed bundle with the link, which hands it over.
    EXPECT_EQ(gio_open(t.desk, "quorvale://auth/callback?x=1"), 0);
    ASSERT_TRUE(wait_for_deliveries(t.log, 1)) << app.stderr_text();
    EXPECT_EQ(deliveries(t.log).at(0), Json::array({"quorvale://auth/callback?x=1"}));
    EXPECT_TRUE(wait_for_count(t.exe, 1)) << processes_running(t.exe).size();
    EXPECT_EQ(processes_running(t.exe), std::vector<int>{app.pid()});
    EXPECT_EQ(windows_titled(t.desk, "Quorvale").size(), 1u);
    EXPECT_EQ(current(t.page), Json::array({"quorvale://auth/callback?x=1"}));

    // On the command line: the second process ends with 0, and only the links
    // on the scheme reach the running instance.
    App second(t.desk, t.exe, {}, {"--help", "/etc/passwd", "https://auth/callback?code=no", "quorvale://auth?token=t2",
                                   "QUORVALE://auth/callback?code=c3"});
    EXPECT_EQ(second.wait_exit(15s), 0) << second.stderr_text();
    ASSERT_TRUE(wait_for_deliveries(t.log, 2)) << app.stderr_text();
    EXPECT_EQ(deliveries(t.log).at(1), Json::array({"quorvale://auth?token=t2", "QUORVALE://auth/callback?code=c3"}));
    EXPECT_EQ(current(t.page), Json::array({"quorvale://auth?token=t2", "QUORVALE://auth/callback?code=c3"}));

    // A second start without a link hands nothing over and opens nothing.
    App third(t.desk, t.exe);
    EXPECT_EQ(third.wait_exit(15s), 0) << third.stderr_text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(deliveries(t.log).size(), 2u);
    EXPECT_EQ(windows_titled(t.desk, "Quorvale").size(), 1u);
    EXPECT_EQ(processes_running(t.exe), std::vector<int>{app.pid()});
}

TEST(DeepLink, ALinkThatStartsTheApplicationIsDeliveredOnceAfterRegistration) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    App app(t.desk, t.exe, t.app_env(), {"quorvale://auth/callback?code=cold"});
    ASSERT_TRUE(app.wait_for_line("[test-host] deep-link delivery 1:")) << app.stderr_text();
    ASSERT_TRUE(t.page.wait_loaded());
    EXPECT_EQ(current(t.page), Json::array({"quorvale://auth/callback?code=cold"}));
    EXPECT_EQ(deliveries(t.log), std::vector<Json>{Json::array({"quorvale://auth/callback?code=cold"})});

    auto lines = app.lines();
    auto at = [&](const std::string& needle) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_GE(at("[test-host] deep-link listener registered"), 0);
    EXPECT_LT(at("[test-host] deep-link listener registered"), at("[test-host] deep-link delivery 1:"));
    EXPECT_EQ(at("[test-host] deep-link delivery 2:"), -1L);
    // No link text reaches the standard error.
    EXPECT_EQ(app.stderr_text().find("code=cold"), std::string::npos);
}

TEST(DeepLink, GioOpenStartsTheInstalledApplicationWithTheLink) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    // gio starts the bundle through the desktop entry's %u; the variables reach it through gio.
    EXPECT_EQ(gio_open(t.desk, "quorvale://auth/callback?x=cold", t.app_env()), 0);
    bool delivered = wait_for_deliveries(t.log, 1, 30s);
    auto pids = processes_running(t.exe);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(pids.size(), 1u);
    if (delivered) {
        EXPECT_TRUE(t.page.wait_loaded());
        EXPECT_EQ(current(t.page), Json::array({"quorvale://auth/callback?x=cold"}));
        EXPECT_EQ(deliveries(t.log), std::vector<Json>{Json::array({"quorvale://auth/callback?x=cold"})});
    }
    // The application was started by gio, not by the test: end it by its id.
    for (int pid : pids) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_for_count(t.exe, 0));
}

}  // namespace

namespace {

size_t lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

// Items a delivery leaves out (over the length, control characters, not
// UTF-8, not on the scheme) are counted in one line of the application's own,
// which does not look like a link's line, at launch and over the hand-over.
TEST(DeepLink, LinksLeftOutAreCountedInOneLineOfTheApplication) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    const std::string leftout = "[quorvale] opened items left out: ";
    App app(t.desk, t.exe, t.app_env(),
            {"quorvale://auth/callback?x=1", "quorvale://auth?x=" + std::string(9000, 'a'), "quorvale://auth?x=\x01y",
             "quorvale://auth?x=\xff", "/etc/passwd"});
    ASSERT_TRUE(app.wait_for_line("[test-host] deep-link delivery 1:")) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_line(leftout)) << app.stderr_text();
    // The sign-in worker names the link it took, on its own thread.
    ASSERT_TRUE(app.wait_for_line("[quorvale] deep-link: ")) << app.stderr_text();
    EXPECT_EQ(deliveries(t.log), std::vector<Json>{Json::array({"quorvale://auth/callback?x=1"})});
    auto lines = app.lines();
    EXPECT_EQ(lines_starting(lines, leftout + "4 of 5 (not links on the quorvale scheme, or over the limits)"), 1u)
        << app.stderr_text();
    EXPECT_EQ(lines_starting(lines, "[quorvale] deep-link: "), 1u) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_window("Quorvale"));

    // A caller on the session bus hands raw items to the running instance.
    const std::string uris = "['quorvale://auth?x=" + std::string(9000, 'b') + "', 'file:///etc/passwd']";
    int status = -1;
    t.desk.run({"/usr/bin/gdbus", "call", "--session", "--dest", "app.quorvale.desktop", "--object-path",
                "/app/quorvale/desktop", "--method", "org.gtk.Application.Open", uris, "", "{}"},
               {}, &status);
    EXPECT_EQ(status, 0);
    auto until = Clock::now() + 20s;
    while (lines_starting(app.lines(), leftout) < 2 && Clock::now() < until) std::this_thread::sleep_for(50ms);
    lines = app.lines();
    EXPECT_EQ(lines_starting(lines, leftout + "2 of 2 (not links on the quorvale scheme, or over the limits)"), 1u)
        << app.stderr_text();
    EXPECT_EQ(lines_starting(lines, "[quorvale] deep-link: "), 1u) << app.stderr_text();
    EXPECT_EQ(deliveries(t.log).size(), 1u);
}

// Once the links are read, the visible command line (what ps shows every
// local user) holds no query: a sign-in link's code stays out of it.
TEST(DeepLink, AStartingLinksQueryLeavesTheVisibleCommandLine) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    App app(t.desk, t.exe, t.app_env(), {"quorvale://auth/callback?code=xyz123#frag"});
    ASSERT_TRUE(app.wait_for_line("[test-host] deep-link delivery 1:")) << app.stderr_text();
    EXPECT_EQ(deliveries(t.log), std::vector<Json>{Json::array({"quorvale://auth/callback?code=xyz123#frag"})});
    std::string cmdline = read_file("/proc/" + std::to_string(app.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("xyz123"), std::string::npos);
    EXPECT_EQ(cmdline.find('?'), std::string::npos);
    EXPECT_EQ(cmdline.find("frag"), std::string::npos);
    EXPECT_NE(cmdline.find(std::string("quorvale://auth/callback\0", 25)), std::string::npos);
    EXPECT_EQ(cmdline.rfind(t.exe, 0), 0u);
}

namespace {

// Whether the process may have its command line shortened by the kernel.
bool has_cap_sys_resource(int pid) {
    std::istringstream is(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(is, line))
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
    return false;
}

}  // namespace

// A second start while the application runs hands over only the links it
// keeps, and says itself how many items it left out (the running instance is
// never told); the running instance writes nothing of them.
TEST(DeepLink, ASecondStartThatLeavesItemsOutSaysSoItself) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    App app(t.desk, t.exe, t.app_env());
    ASSERT_TRUE(app.wait_for_line("[test-host] deep-link listener registered"));
    ASSERT_TRUE(app.wait_for_window("Quorvale"));
    std::vector<std::string> seventeen;
    for (int i = 1; i <= 17; ++i) seventeen.push_back("quorvale://auth/callback?n=" + std::to_string(i));
    const std::string leftout = "[quorvale] opened items left out: ";
    const std::string why = " (not links on the quorvale scheme, or over the limits)";
    const struct {
        std::vector<std::string> args;
        std::string count;
    } cases[] = {
        {{"quorvale://auth?x=" + std::string(9000, 'a')}, "1 of 1"},
        {{"quorvale://auth?x=\xff"}, "1 of 1"},
        {seventeen, "1 of 17"},
        {{"/etc/passwd"}, "1 of 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count + " " + c.args.front().substr(0, 30));
        App second(t.desk, t.exe, {}, c.args);
        EXPECT_EQ(second.wait_exit(15s), 0) << second.stderr_text();
        auto lines = second.lines();
        EXPECT_EQ(lines_starting(lines, "[quorvale] "), 1u) << second.stderr_text();
        EXPECT_EQ(lines_starting(lines, leftout + c.count + why), 1u) << second.stderr_text();
    }
    // Of the seventeen, the first sixteen reached the running instance.
    ASSERT_TRUE(wait_for_deliveries(t.log, 1)) << app.stderr_text();
    EXPECT_EQ(deliveries(t.log), std::vector<Json>{Json(std::vector<std::string>(seventeen.begin(), seventeen.end() - 1))});
    EXPECT_EQ(lines_starting(app.lines(), leftout), 0u) << app.stderr_text();
}

// The starting link's code leaves the visible command line before the
// process starts its first thread; what stays is the link without its query,
// ended where the kernel lets the process end it.
TEST(DeepLink, AStartingLinksCodeIsGoneBeforeTheFirstThread) {
    Installed t;
    ASSERT_FALSE(t.exe.empty());
    App app(t.desk, t.exe, t.app_env(), {"quorvale://auth/callback?code=early42"});
    const int pid = app.pid();
    const std::string proc_cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    size_t looks_with_threads = 0;
    bool exposed = false, delivered = false;
    for (auto until = Clock::now() + 30s; Clock::now() < until && !exposed;) {
        // The threads first: a code still there after them was there while they ran.
        const size_t threads = threads_of(pid);
        const std::string cmdline = read_file(proc_cmdline);
        if (threads > 1) {
            exposed = cmdline.find("early42") != std::string::npos;
            ++looks_with_threads;
        }
        if (looks_with_threads % 64 == 1 && (delivered = !deliveries(t.log).empty())) break;
    }
    EXPECT_FALSE(exposed) << "the code was on the command line while the process ran threads";
    EXPECT_TRUE(delivered) << app.stderr_text();
    EXPECT_GT(looks_with_threads, 0u);
    const std::string cmdline = read_file(proc_cmdline);
    const std::string shown = t.exe + std::string(1, '\0') + "quorvale://auth/callback" + std::string(1, '\0');
    if (has_cap_sys_resource(pid)) {
        EXPECT_EQ(cmdline, shown);
    } else {
        // Without CAP_SYS_RESOURCE the old length stays, as NUL bytes.
        EXPECT_EQ(cmdline.substr(0, shown.size()), shown);
        EXPECT_EQ(cmdline.find_first_not_of('\0', shown.size()), std::string::npos);
    }
}
