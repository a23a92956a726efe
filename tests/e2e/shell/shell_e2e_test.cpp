// The real binary under Xvfb: the main window, the start page as a person
// sees it, and the ways the process ends.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using namespace e2e;

namespace {

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

Geometry geometry(const Desktop& d, const std::string& id) {
    std::string out = d.run({"/usr/bin/xwininfo", "-id", id});
    Geometry g;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line)) {
        auto val = [&](const char* key, int& dst) {
            auto p = line.find(key);
            if (p != std::string::npos) dst = std::stoi(line.substr(p + std::strlen(key)));
        };
        val("Absolute upper-left X:", g.x);
        val("Absolute upper-left Y:", g.y);
        val("Width:", g.w);
        val("Height:", g.h);
    }
    return g;
}

// The colour of one pixel of a screenshot, as "r,g,b".
std::string pixel(const Desktop& d, const std::string& png, int x, int y) {
    std::string fmt = "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)],%[fx:int(255*p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.g)],%[fx:int(255*p{" + std::to_string(x) + "," +
                      std::to_string(y) + "}.b)]";
    return d.run({"/usr/bin/convert", png, "-format", fmt, "info:"});
}

// The application started with no local server: the main window stays on the start page.
Environment start_page_only() {
    Environment e;
    e.set("QUORVALE_URL", "");
    return e;
}

}  // namespace

TEST(MainWindow, OpensAt1440x900OnTheStartPageInTheSplashColour) {
    Desktop desk;
    Bundle bundle;
    App app(desk, bundle.exe(), start_page_only());
    auto win = app.wait_for_window("Quorvale");
    ASSERT_TRUE(win) << "no window titled Quorvale";

    shell::Json snap;
    ASSERT_TRUE(app.wait_for_a11y(
        [](const shell::Json& s) { return first_uri(s).value_or("") == "qvapp://localhost/index.html"; }, 20s, &snap))
        << snap.dump();
    EXPECT_EQ(page_text(snap), "") << "the start page shows no text";
    EXPECT_EQ(snap[0].value("title", ""), "Quorvale");

    Geometry g = geometry(desk, *win);
    EXPECT_EQ(g.w, 1440);
    EXPECT_EQ(g.h, 900);

    std::string shot = desk.dir("start.png");
    desk.screenshot(shot);
    const std::string violet = "94,29,217";
    // Edge to edge: corners, edge midpoints and the centre; the window buttons sit near (16, 25).
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0},
                                                        {g.w - 1, 0},
                                                        {0, g.h - 1},
                                                        {g.w - 1, g.h - 1},
                                                        {g.w / 2, 0},
                                                        {g.w / 2, g.h - 1},
                                                        {0, g.h / 2},
                                                        {g.w - 1, g.h / 2},
                                                        {g.w - 8, g.h / 2},
                                                        {g.w / 2, g.h / 2},
                                                        {300, 40}})
        EXPECT_EQ(pixel(desk, shot, g.x + x, g.y + y), violet) << "at " << x << "," << y;
    // No scroll bar: the right-hand column is the page colour all the way down.
    for (int y = 60; y < g.h; y += 97) EXPECT_EQ(pixel(desk, shot, g.x + g.w - 3, g.y + y), violet) << "y " << y;

    // The window buttons float over the page at the inset.
    auto buttons = desk.window_buttons();
    ASSERT_FALSE(buttons.empty());
    int min_x = 1 << 20, min_y = 1 << 20;
    for (auto& b : buttons) {
        min_x = std::min(min_x, b["x"].get<int>() - g.x);
        min_y = std::min(min_y, b["y"].get<int>() - g.y);
    }
    EXPECT_GE(min_x, 16);
    EXPECT_LE(min_x, 24);
    EXPECT_GE(min_y, 25);
    EXPECT_LE(min_y, 33);

    // It cannot be made smaller than 820 x 600.
    desk.xdotool({"windowsize", "--sync", *win, "400", "300"});
    std::this_thread::sleep_for(300ms);
    Geometry small = geometry(desk, *win);
    EXPECT_GE(small.w, 820);
    EXPECT_GE(small.h, 600);
}

TEST(Lifecycle, ClosingTheMainWindowEndsWithStatus0) {
    Desktop desk;
    Bundle bundle;
    App app(desk, bundle.exe(), start_page_only());
    ASSERT_TRUE(app.wait_for_window("Quorvale"));
    ASSERT_TRUE(app.wait_for_a11y([](const shell::Json& s) { return !s.empty(); }));
    ASSERT_TRUE(desk.press_window_button("Close"));
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st) << "the process did not end after the close";
    EXPECT_EQ(*st, 0);
}

TEST(Lifecycle, QuitEndsWithStatus0) {
    Desktop desk;
    Bundle bundle;
    App app(desk, bundle.exe(), start_page_only());
    auto win = app.wait_for_window("Quorvale");
    ASSERT_TRUE(win);
    desk.xdotool({"windowfocus", "--sync", *win});
    desk.xdotool({"key", "--clearmodifiers", "ctrl+q"});
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st) << "Quit did not end the process";
    EXPECT_EQ(*st, 0);
}

// What scripts/run does before it installs and starts the new build: the
// running instance is asked to quit, and the script waits for its end.
TEST(Lifecycle, TheQuitScriptEndsTheRunningInstance) {
    Desktop desk;
    Bundle bundle;
    int status = -1;
    const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/quit-running";
    // None running: nothing said, nothing done.
    EXPECT_EQ(desk.run({"/bin/bash", script}, {}, &status), "");
    EXPECT_EQ(status, 0);
    App app(desk, bundle.exe(), start_page_only());
    ASSERT_TRUE(app.wait_for_window("Quorvale"));
    const std::string said = desk.run({"/bin/bash", script}, {}, &status, 30s);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(said, "quit-running: Quorvale is running in this session; asking it to quit so that the new build starts\n");
    // Its bus name is gone: the process itself ends right after.
    auto st = app.wait_exit(10s);
    ASSERT_TRUE(st) << "the instance still runs after the script returned";
    EXPECT_EQ(*st, 0);
}

TEST(Lifecycle, FailingContextBuildEndsWithStatus101AfterItsLine) {
    Desktop desk;
    App app(desk, QV_BROKEN_CONTEXT_BINARY);
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 101);
    EXPECT_NE(app.stderr_text().find("the generated application context failed during its creation"),
              std::string::npos)
        << app.stderr_text();
}
