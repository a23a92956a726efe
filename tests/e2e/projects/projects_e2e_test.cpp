// The project commands in the real application under Xvfb, driven from a page
// on 127.0.0.1: the folder chooser answered with the mouse as a person would,
// and the cloud window's one-window life (built, reused, closed, built again).
#include "page_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sstream>

using namespace e2e;

namespace {

constexpr const char* kChooserTitle = "Open project folder";

struct Rig {
    explicit Rig(const std::string& binary = app_binary()) : bundle(binary) {}
    Desktop desk;
    Bundle bundle;
    PageDriver page{desk};
    std::optional<App> app;
    void start(const Environment& extra = {}) {
        Environment env = page.app_env();
        for (const auto& [k, v] : extra.vars) env.set(k, v);
        app.emplace(desk, bundle.exe(), env);
        ASSERT_TRUE(page.wait_loaded()) << page.reports() << app->stderr_text();
    }
    shell::Json call(const std::string& cmd, const shell::Json& args) {
        int id = page.send(cmd, args);
        auto r = page.answer(id);
        if (!r) ADD_FAILURE() << cmd << " gave no answer\n" << page.reports();
        return r.value_or(shell::Json{{"ok", false}, {"error", "no answer"}});
    }
};

// The X id of the single visible window titled `title`, waiting for it.
std::string only_window_titled(Rig& s, const std::string& title) {
    auto id = s.app->wait_for_window(title, 20s);
    if (!id) return {};
    auto all = windows_titled(s.desk, title);
    EXPECT_EQ(all.size(), 1u) << title;
    return *id;
}

std::string first_word(const std::string& s) {
    std::istringstream is(s);
    std::string w;
    is >> w;
    return w;
}

// The cloud hosts do not resolve here; the cloud window's error page names the
// host it tried, which tells where the window went.
bool wait_for_cloud_page_naming(Rig& s, const std::string& host) {
    const std::string quoted = "\u201c" + host + "\u201d";
    shell::Json snap;
    bool ok = s.app->wait_for_a11y(
        [&](const shell::Json& docs) {
            for (auto& d : docs) {
                if (d.value("uri", "").rfind(s.page.url(), 0) == 0) continue;
                for (auto& t : d["text"])
                    if (t.get<std::string>().find(quoted) != std::string::npos) return true;
            }
            return false;
        },
        20s, &snap);
    if (!ok) ADD_FAILURE() << "no cloud page naming " << host << ": " << snap.dump();
    return ok;
}

void expect_cloud_window_size(const Desktop& d, const std::string& id) {
    Geometry g = geometry(d, id);
    EXPECT_EQ(g.w, 1440);
    // The client-side frame may add at most one row above the page.
    EXPECT_GE(g.h, 900);
    EXPECT_LE(g.h, 901);
}

}  // namespace

// The folder is put in the chooser's sidebar through the user's GTK bookmarks,
// then picked with the mouse: typing into the chooser without a window manager
// loses or doubles keys.
TEST(OpenFolder, ChooserTitledOpenProjectFolderAnswersTheFolderPickedWithTheMouse) {
    Rig s;
    const std::string folder = s.desk.home() + "/Projects/Alpha Beta";
    std::filesystem::create_directories(folder);
    write_file(s.desk.home() + "/.config/gtk-3.0/bookmarks", "file://" + s.desk.home() + "/Projects/Alpha%20Beta\n");
    s.start();

    int id = s.page.send("open_folder");
    auto chooser = s.app->wait_for_window(kChooserTitle, 20s);
    ASSERT_TRUE(chooser) << "no folder chooser titled \"Open project folder\"\n" << s.app->stderr_text();

    // The bookmark in the sidebar, then the Open button, both in the window titled as asked.
    auto row = wait_for_control(s.desk, kChooserTitle, "label", "Alpha Beta", 20s);
    ASSERT_TRUE(row) << s.desk.controls().dump();
    ASSERT_TRUE(click_control(s.desk, *row));
    // The path bar shows the folder once the chooser is in it.
    ASSERT_TRUE(wait_for_control(s.desk, kChooserTitle, "toggle button", "Alpha Beta", 20s))
        << s.desk.controls().dump();
    auto open = wait_for_control(s.desk, kChooserTitle, "push button", "Open", 20s);
    ASSERT_TRUE(open) << s.desk.controls().dump();
    ASSERT_TRUE(click_control(s.desk, *open));

    auto r = s.page.answer(id, 20s);
    ASSERT_TRUE(r) << "open_folder gave no answer\n" << s.page.reports() << s.desk.controls().dump();
    ASSERT_TRUE(r->value("ok", false)) << r->dump();
    EXPECT_EQ((*r)["value"], folder);
    EXPECT_TRUE(wait_for_no_window(s.desk, kChooserTitle));
    // Choosing is not activating: no state file is written.
    EXPECT_FALSE(exists(s.desk.home() + "/.quorvale/state.json"));
}

TEST(CloudWindow, BuiltOnceReusedWithItsNewTitleAndBuiltAgainAfterTheUserClosedIt) {
    Rig s;
    s.start();
    auto main = s.app->wait_for_window("Quorvale");
    ASSERT_TRUE(main);
    ASSERT_EQ(visible_windows_of(s.desk, s.app->pid()).size(), 1u);

    // First call: a new window of its own at the main window's size, titled as asked.
    auto r = s.call("open_cloud_window", {{"url", "https://app.quorvale.example/"}, {"title", "Quorvale Cloud One"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(r["value"].is_null());
    std::string first = only_window_titled(s, "Quorvale Cloud One");
    ASSERT_FALSE(first.empty()) << s.app->stderr_text();
    expect_cloud_window_size(s.desk, first);
    wait_for_cloud_page_naming(s, "app.quorvale.example");
    EXPECT_EQ(visible_windows_of(s.desk, s.app->pid()).size(), 2u);

    // Second call, other host and title, with the main window in front: the same
    // window takes the new title and the focus.
    s.desk.xdotool({"windowfocus", "--sync", *main});
    r = s.call("open_cloud_window", {{"url", "https://QUORVALE.example:8443/en/login"}, {"title", "Quorvale Cloud Two"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(r["value"].is_null());
    std::string second = only_window_titled(s, "Quorvale Cloud Two");
    EXPECT_EQ(second, first) << "the second call built another window";
    EXPECT_TRUE(windows_titled(s.desk, "Quorvale Cloud One").empty());
    EXPECT_EQ(visible_windows_of(s.desk, s.app->pid()).size(), 2u);
    std::string focused;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(100ms))
        if ((focused = first_word(s.desk.xdotool({"getwindowfocus"}))) == first) break;
    EXPECT_EQ(focused, first) << "the cloud window did not take the focus";
    wait_for_cloud_page_naming(s, "quorvale.example");

    // The user closes it with its Close button; the main window stays.
    ASSERT_TRUE(s.desk.press_window_button("Close", "Quorvale Cloud Two")) << s.desk.window_buttons().dump();
    ASSERT_TRUE(wait_for_no_window(s.desk, "Quorvale Cloud Two")) << "the cloud window did not close";
    EXPECT_EQ(visible_windows_of(s.desk, s.app->pid()), std::vector<std::string>{*main});

    // The next call builds it again.
    r = s.call("open_cloud_window", {{"url", "https://app.quorvale.example/x"}, {"title", "Quorvale Cloud Three"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(r["value"].is_null());
    std::string third = only_window_titled(s, "Quorvale Cloud Three");
    ASSERT_FALSE(third.empty()) << s.app->stderr_text();
    expect_cloud_window_size(s.desk, third);
    wait_for_cloud_page_naming(s, "app.quorvale.example");
    EXPECT_EQ(visible_windows_of(s.desk, s.app->pid()).size(), 2u);
}

// Two calls while no cloud window exists must not build two windows: a third
// call retitles the one window there is, so a second one would keep its title.
TEST(CloudWindow, OverlappingFirstCallsBuildOneWindow) {
    Rig s;
    s.start();
    ASSERT_TRUE(s.app->wait_for_window("Quorvale"));
    int a = s.page.send("open_cloud_window", shell::Json{{"url", "https://app.quorvale.example/"}, {"title", "Cloud A"}});
    int b = s.page.send("open_cloud_window", shell::Json{{"url", "https://quorvale.example/"}, {"title", "Cloud B"}});
    for (int id : {a, b}) {
        auto r = s.page.answer(id);
        ASSERT_TRUE(r) << s.page.reports();
        EXPECT_TRUE(r->value("ok", false)) << r->dump();
        EXPECT_TRUE((*r)["value"].is_null()) << r->dump();
    }
    auto r = s.call("open_cloud_window", {{"url", "https://app.quorvale.example/"}, {"title", "Cloud C"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    ASSERT_FALSE(only_window_titled(s, "Cloud C").empty());
    EXPECT_TRUE(windows_titled(s.desk, "Cloud A").empty());
    EXPECT_TRUE(windows_titled(s.desk, "Cloud B").empty());
    EXPECT_EQ(visible_windows_of(s.desk, s.app->pid()).size(), 2u);
}

// A window whose first page never arrives (its server accepts and never
// answers) can still be sent elsewhere: the cloud window reused while its
// first page is on its way shows the new page at once.
TEST(CloudWindow, AWindowWhoseFirstPageNeverArrivesStillTakesTheNewPage) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);  // connections complete in the backlog; none is ever answered
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Rig s(test_host_binary());
    Environment extra;
    extra.set("QV_TEST_WINDOWS", "sync-view=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    s.start(extra);
    ASSERT_TRUE(s.app->wait_for_line("[test-host] window sync-view: built")) << s.app->stderr_text();

    auto r = s.call("open_cloud_window", {{"url", "https://app.quorvale.example/"}, {"title", "Quorvale Cloud"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    ASSERT_FALSE(only_window_titled(s, "Quorvale Cloud").empty()) << s.app->stderr_text();
    EXPECT_TRUE(wait_for_cloud_page_naming(s, "app.quorvale.example"));
    ::close(silent);
}
