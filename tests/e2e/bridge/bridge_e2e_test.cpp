// The command bridge in real windows: what a page of each window and origin
// may reach, the replies it gets, sub-frames, page events, and the main
// window's navigation guard. The fixture server's page runs a scenario and
// posts what it saw; the reports land in a file one JSON line each.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <signal.h>
#include <map>
#include <sstream>

using namespace e2e;

namespace {

class Reports {
public:
    explicit Reports(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // The first report for which `pred` holds, waiting for it.
    std::optional<shell::Json> wait(const std::function<bool(const shell::Json&)>& pred,
                                    std::chrono::milliseconds limit = 30s) const {
        auto deadline = Clock::now() + limit;
        for (;;) {
            std::istringstream is(read_file(path_));
            std::string line;
            while (std::getline(is, line)) {
                auto j = shell::Json::parse(line, nullptr, false);
                if (!j.is_discarded() && pred(j)) return j;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::optional<shell::Json> scenario(const std::string& name, const std::string& key,
                                        std::chrono::milliseconds limit = 30s) const {
        return wait([&](const shell::Json& j) { return j.value("scenario", "") == name && j.contains(key); }, limit);
    }
    std::string all() const { return read_file(path_); }

private:
    std::string path_;
};

struct Rig {
    Desktop desk;
    Bundle bundle;
    Reports reports;
    explicit Rig(const std::string& binary = app_binary()) : bundle(binary), reports(desk.dir("reports.jsonl")) {
        bundle.set_server_script_from(fixture("bridge/server.js"));
        bundle.add_resource("web/scenarios.js", read_file(fixture("bridge/scenarios.js")));
    }
    Environment env(const std::string& scenario) const {
        Environment e;
        e.set("QV_REPORT_FILE", reports.path());
        e.set("QV_SCENARIO", scenario);
        return e;
    }
};

std::string error_of(const shell::Json& r) { return r.value("ok", true) ? "(ok)" : r.value("error", shell::Json()).dump(); }

// Starts the fixture server by itself (no application), listening on all addresses.
struct StandaloneServer {
    shell::Child child;
    int port = 0;
    StandaloneServer(const Desktop& desk, const Reports& reports, const std::string& dir) {
        write_file(dir + "/server.js", read_file(fixture("bridge/server.js")));
        write_file(dir + "/scenarios.js", read_file(fixture("bridge/scenarios.js")));
        shell::Command c;
        c.program = "/usr/bin/node";
        c.args = {dir + "/server.js"};
        c.env = desk.env().vars;
        c.env.push_back({"QV_REPORT_FILE", reports.path()});
        c.env.push_back({"QV_PORT_FILE", dir + "/port"});
        c.env.push_back({"QV_LISTEN_ALL", "1"});
        c.env.push_back({"PORT", "0"});
        c.out = shell::Stdio::Null;
        auto ch = shell::spawn_process(c);
        if (!ch) throw std::runtime_error(ch.error());
        child = std::move(*ch);
        port = wait_for_pid_file(dir + "/port").value_or(0);
    }
};

}  // namespace

TEST(Bridge, LocalServerPageInMainReachesTheCommands) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("nine"));
    auto r = s.reports.wait([](const shell::Json& j) { return j.value("picker", "") == "opening"; }, 40s);
    ASSERT_TRUE(r) << s.reports.all() << app.stderr_text();
    auto& res = (*r)["results"];

    // Each of the application's commands answers from its own code.
    EXPECT_EQ(error_of(res["configure_mcp"]),
              shell::Json("Bundled MCP server not found at " + s.bundle.resources() +
                          "/mcp-local/server.cjs. Did prepare-resources run before the build?")
                  .dump());
    EXPECT_EQ(error_of(res["open_cloud_window"]), "\"only https URLs are allowed\"");
    EXPECT_EQ(error_of(res["create_project_dir"]), "\"Parent directory doesn't exist: /nonexistent-parent\"");
    EXPECT_TRUE(res["set_active_project"].value("ok", false)) << res["set_active_project"].dump();
    EXPECT_TRUE(res["set_active_project"]["value"].is_null());
    EXPECT_TRUE(exists(s.desk.home() + "/.quorvale/state.json"));
    // This session bus has no Secret Service and no desktop to open a browser:
    // the sign-in commands reach their functions and answer those failures.
    const std::pair<const char*, const char*> signin[] = {
        {"get_signin_token", "\"keyring read failed: Couldn't access platform secure storage: "},
        {"clear_signin_token", "\"keyring delete failed: Couldn't access platform secure storage: "},
        {"sign_in_open_browser", "\"failed to open browser: "},
    };
    for (const auto& [name, prefix] : signin)
        EXPECT_EQ(error_of(res[name]).rfind(prefix, 0), 0u) << name << ": " << error_of(res[name]);
    // check_and_apply_update is not called here: it would reach out for the
    // real update host (tests/e2e/update calls it against a loopback one).

    // The shell's own commands.
    EXPECT_EQ(res["plugin:app|name"]["value"], "Quorvale");
    EXPECT_EQ(res["plugin:app|version"]["value"], "0.1.297");
    EXPECT_EQ(res["plugin:path|join"]["value"], "a/b");
    EXPECT_EQ(res["plugin:path|basename"]["value"], "\"));window.__pwned=1;<b>\u2028");
    EXPECT_EQ(res["pwned"]["value"], "undefined");
    EXPECT_TRUE(res["plugin:window|inner_size"].value("ok", false)) << res["plugin:window|inner_size"].dump();

    // Refusals: a name that is not a command, a command nobody is granted, a URL outside the opener's scope.
    EXPECT_EQ(error_of(res["set_active_project "]), "\"Command set_active_project  not allowed by ACL\"");
    EXPECT_EQ(error_of(res["plugin:dialog|save"]), "\"Command plugin:dialog|save not allowed by ACL\"");
    EXPECT_FALSE(res["plugin:opener|open_url"].value("ok", true)) << res["plugin:opener|open_url"].dump();

    // open_folder shows the native folder chooser with its title; cancelling answers null.
    auto picker = app.wait_for_window("Open project folder", 20s);
    ASSERT_TRUE(picker) << "no folder chooser titled \"Open project folder\"";
    s.desk.xdotool({"windowfocus", "--sync", *picker});
    s.desk.xdotool({"key", "--clearmodifiers", "Escape"});
    auto done = s.reports.wait([](const shell::Json& j) { return j.value("picker", "") == "answered"; });
    ASSERT_TRUE(done) << s.reports.all();
    EXPECT_TRUE((*done)["results"]["open_folder"].value("ok", false)) << (*done)["results"]["open_folder"].dump();
    EXPECT_TRUE((*done)["results"]["open_folder"]["value"].is_null());
}

TEST(Bridge, OtherWindowsGetNothingFromTheLocalServer) {
    Rig s(test_host_binary());
    auto env = s.env("acl");
    env.set("QV_TEST_WINDOWS", "sync-view=http://127.0.0.1:{port}/?w=sync-view\nother=http://127.0.0.1:{port}/?w=other");
    App app(s.desk, s.bundle.exe(), env);
    // Reports carry no window label of their own; the page's URL tells them apart.
    auto by_window = [&](const std::string& w) {
        return s.reports.wait([&](const shell::Json& j) {
            return j.contains("configure_mcp") && j.value("at", "").find(w) != std::string::npos;
        });
    };
    auto main = by_window("127.0.0.1:");
    ASSERT_TRUE(main) << s.reports.all() << app.stderr_text();
    for (std::string w : {"w=sync-view", "w=other"}) {
        auto r = by_window(w);
        ASSERT_TRUE(r) << w << "\n" << s.reports.all() << app.stderr_text();
        EXPECT_EQ(error_of((*r)["configure_mcp"]), "\"Command configure_mcp not allowed by ACL\"") << w;
        EXPECT_EQ(error_of((*r)["name"]), "\"Command plugin:app|name not allowed by ACL\"") << w;
        EXPECT_EQ(error_of((*r)["start_dragging"]), "\"Command plugin:window|start_dragging not allowed by ACL\"") << w;
    }
}

TEST(Bridge, LoopbackUnderOtherNamesGetsNothing) {
    Desktop desk;
    Bundle bundle;
    Reports reports(desk.dir("reports.jsonl"));
    TempDir srv_dir;
    StandaloneServer server(desk, reports, srv_dir.path());
    ASSERT_GT(server.port, 0);
    for (std::string host : {"localhost", "[::1]"}) {
        Environment env;
        env.set("QUORVALE_URL", "http://" + host + ":" + std::to_string(server.port) + "/?scenario=acl&h=" + host);
        App app(desk, bundle.exe(), env);
        auto r = reports.wait([&](const shell::Json& j) {
            return j.contains("configure_mcp") && j.value("at", "").find("h=" + host) != std::string::npos;
        });
        ASSERT_TRUE(r) << host << "\n" << reports.all() << app.stderr_text();
        EXPECT_EQ(error_of((*r)["configure_mcp"]), "\"Command configure_mcp not allowed by ACL\"") << host;
        EXPECT_EQ(error_of((*r)["name"]), "\"Command plugin:app|name not allowed by ACL\"") << host;
        app.signal(SIGTERM);
        app.wait_exit(10s);
    }
}

TEST(Bridge, CrossOriginFrameCannotReachTheBridge) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("frame"));
    auto r = s.reports.scenario("frame", "seen", 40s);
    ASSERT_TRUE(r) << s.reports.all() << app.stderr_text();
    auto& seen = (*r)["seen"];
    EXPECT_FALSE(seen.value("hasShell", true));
    EXPECT_TRUE(seen["replies"].empty()) << seen.dump();
    EXPECT_EQ(seen.value("parentDispatch", "").rfind("blocked", 0), 0u) << seen.dump();
    // The top page itself has the bridge.
    EXPECT_TRUE(s.reports.wait([](const shell::Json& j) { return j.value("hasShell", false) && j.contains("loaded"); }));
}

TEST(Bridge, SameOriginSubFramesCallThroughTheirParent) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("subframes"));
    auto r = s.reports.scenario("subframes", "subframes", 40s);
    ASSERT_TRUE(r) << s.reports.all() << app.stderr_text();
    for (const char* kind : {"srcdoc", "blank", "blob", "same"}) {
        const auto& k = (*r)["subframes"][kind];
        EXPECT_EQ(k["own"], "undefined") << kind;
        EXPECT_EQ(k["call"], (shell::Json{{"ok", true}, {"value", "Quorvale"}})) << kind << ": " << k.dump();
    }
}

// Events reach only pages that were allowed to listen, and only the events
// they listen to; a page refused listen gets nothing, neither an event of
// another page nor a deep link's address.
TEST(Bridge, EventsReachOnlyPagesAllowedToListen) {
    Rig s(test_host_binary());
    auto env = s.env("listen");
    env.set("QV_TEST_WINDOWS", "sync-view=http://127.0.0.1:{port}/?scenario=observe");
    App app(s.desk, s.bundle.exe(), env);
    auto observing = s.reports.scenario("observe", "observing", 40s);
    ASSERT_TRUE(observing) << s.reports.all() << app.stderr_text();
    for (const char* ev : {"qv:test", "deep-link://new-url", "qv:page"})
        EXPECT_EQ(error_of((*observing)["listens"][ev]), "\"Command plugin:event|listen not allowed by ACL\"") << ev;
    auto listening = s.reports.scenario("listen", "listening", 40s);
    ASSERT_TRUE(listening) << s.reports.all() << app.stderr_text();
    EXPECT_TRUE((*listening)["listening"].get<bool>());

    // The page allowed to listen gets the native answer, the deep link and the page event.
    ASSERT_TRUE(app.wait_for_line("[test-host] got qv:ping {\"n\":1}"));
    auto got = s.reports.scenario("listen", "got");
    ASSERT_TRUE(got) << s.reports.all();
    EXPECT_EQ((*got)["got"][0]["from"], "native");
    EXPECT_EQ((*got)["got"][0]["echo"]["n"], 1);
    auto links = s.reports.scenario("listen", "links");
    ASSERT_TRUE(links) << s.reports.all();
    EXPECT_EQ((*links)["links"][0][0], "quorvale://auth/callback?token=test-value-not-a-secret");
    auto page_events = s.reports.scenario("listen", "pageEvents");
    ASSERT_TRUE(page_events) << s.reports.all();
    EXPECT_EQ((*page_events)["pageEvents"][0]["from"], "main page");

    // Several more rounds of all three after the refused page settled: it saw none.
    auto seen_after = [&](const std::string& key, int later_than) {
        return s.reports.wait([&](const shell::Json& j) {
            return j.value("scenario", "") == "listen" && j.contains(key) && j["pageEvents"].is_array() &&
                   j["pageEvents"].back().value("i", -1) > later_than;
        });
    };
    auto last = s.reports.wait([](const shell::Json& j) { return j.contains("pageEvents"); });
    ASSERT_TRUE(last);
    int round = (*last)["pageEvents"].back().value("i", 0);
    ASSERT_TRUE(seen_after("pageEvents", round + 3)) << s.reports.all();
    EXPECT_FALSE(s.reports.scenario("observe", "delivered", 1s)) << s.reports.all();
}

TEST(Bridge, HostileMessagesAreRefusedAndTheApplicationAnswersTheNextCall) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("hostile"));
    auto r = s.reports.scenario("hostile", "after", 60s);
    ASSERT_TRUE(r) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*r)["after"]["value"], "Quorvale") << r->dump();
    std::map<std::string, std::vector<std::string>> by_id;  // id (its JSON text) -> reply values
    for (auto& text : (*r)["replies"]) {
        auto m = shell::Json::parse(text.get<std::string>(), nullptr, false);
        ASSERT_TRUE(m.is_object()) << text;
        by_id[m["id"].dump()].push_back((m["ok"].get<bool>() ? "ok " : "refused ") + m["value"].dump());
    }
    // A deep id, an object id and a missing id cannot carry an answer; the
    // over-long message is not read at all.
    std::vector<std::string> unaddressed = by_id["null"];
    std::sort(unaddressed.begin(), unaddressed.end());
    EXPECT_EQ(unaddressed, (std::vector<std::string>{"refused \"bridge message too large\"",
                                                     "refused \"malformed bridge message\"",
                                                     "refused \"malformed bridge message\"",
                                                     "refused \"malformed bridge message\""}));
    EXPECT_EQ(by_id["\"deep-args\""], std::vector<std::string>{"refused \"malformed bridge message\""});
    EXPECT_EQ(by_id["\"bytes-text\""], std::vector<std::string>{"ok \"Quorvale\""});
    EXPECT_FALSE(app.wait_exit(0ms)) << app.stderr_text();
}

// The call a page sends from its pagehide handler, while it leaves for another
// origin, is judged against the page that sent it, not the one that follows.
TEST(Bridge, CallFromPagehideIsJudgedAgainstThePageThatSentIt) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("pagehide"));
    auto next = s.reports.scenario("afterhide", "afterhide", 40s);
    ASSERT_TRUE(next) << s.reports.all() << app.stderr_text();
    EXPECT_EQ(error_of((*next)["afterhide"]), "\"Command set_active_project not allowed by ACL\"");
    std::string state = s.desk.home() + "/.quorvale/state.json";
    auto deadline = Clock::now() + 20s;
    while (read_file(state).find("/p/FromPagehide") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(read_file(state).find("/p/FromPagehide"), std::string::npos) << read_file(state) << app.stderr_text();
    EXPECT_EQ(read_file(state).find("/p/FromNextPage"), std::string::npos) << read_file(state);
}

TEST(Bridge, CallsWorkAfterTheWebProcessEndsAndThePageReloads) {
    Rig s(test_host_binary());
    App app(s.desk, s.bundle.exe(), s.env("restart"));
    auto before = s.reports.scenario("restart", "before", 40s);
    ASSERT_TRUE(before) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*before)["before"]["value"], "Quorvale");
    auto after = s.reports.scenario("restart", "restarted", 40s);
    ASSERT_TRUE(after) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*after)["restarted"]["value"], "Quorvale") << after->dump();
    EXPECT_NE(app.stderr_text().find("[test-host] ending the main window's web process"), std::string::npos);
}

// A page restored from the back-forward cache is the page shown again: its
// calls are judged against its own address, and its listener hears events.
TEST(Bridge, APageBackFromTheBackForwardCacheKeepsItsCommands) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("bfcache"));
    auto first = s.reports.scenario("bfcache", "first", 40s);
    ASSERT_TRUE(first) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*first)["first"]["value"], "Quorvale");
    auto next = s.reports.scenario("bfnext", "next", 40s);
    ASSERT_TRUE(next) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*next)["next"]["value"], "Quorvale");
    auto back = s.reports.scenario("bfcache", "restored", 40s);
    ASSERT_TRUE(back) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*back)["restored"], (shell::Json{{"ok", true}, {"value", "Quorvale"}})) << back->dump();
    EXPECT_EQ((*back)["heard"], true) << back->dump();
}

// Back on a page of another origin, more than two seconds after it was left:
// the page the window shows calls as itself.
TEST(Bridge, APageBackFromAnotherOriginKeepsItsCommands) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("bfcross"));
    auto first = s.reports.scenario("bfcross", "crossFirst", 40s);
    ASSERT_TRUE(first) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*first)["crossFirst"]["value"], "Quorvale");
    ASSERT_TRUE(s.reports.scenario("bfaway", "away", 40s)) << s.reports.all();
    auto back = s.reports.scenario("bfcross", "crossBack", 40s);
    ASSERT_TRUE(back) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*back)["crossBack"], (shell::Json{{"ok", true}, {"value", "Quorvale"}})) << back->dump();
    std::printf("[ info ] the page came back %s\n", back->value("how", "?").c_str());
}

namespace {

int count_lines_with(const std::vector<std::string>& lines, const std::string& needle) {
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

}  // namespace

// A web process that crashes is replaced and the page loaded again, with one
// line each time; one that keeps crashing is not loaded a fourth time.
TEST(Bridge, AWindowWhoseWebProcessEndsLoadsItsPageAgain) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("crash"));
    auto loads = [&] {
        int n = 0;
        std::istringstream is(s.reports.all());
        std::string line;
        while (std::getline(is, line)) {
            auto j = shell::Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("crashload") && j["crashload"].value("value", "") == "Quorvale") ++n;
        }
        return n;
    };
    auto wait_loads = [&](int n, std::chrono::milliseconds limit) {
        for (auto until = Clock::now() + limit; loads() < n && Clock::now() < until;) std::this_thread::sleep_for(100ms);
        return loads() >= n;
    };
    const std::string again = "[quorvale] the web process of window \"main\" ended (it crashed); loading its page again";
    ASSERT_TRUE(wait_loads(1, 40s)) << s.reports.all() << app.stderr_text();
    for (int round = 1; round <= 3; ++round) {
        auto procs = web_processes_of(app.pid());
        ASSERT_FALSE(procs.empty()) << "round " << round;
        for (int p : procs) ::kill(p, SIGKILL);
        ASSERT_TRUE(wait_loads(round + 1, 40s)) << "round " << round << "\n" << s.reports.all() << app.stderr_text();
        EXPECT_EQ(count_lines_with(app.lines(), again), round) << app.stderr_text();
    }
    // The fourth end within a minute: not loaded again, and said so.
    for (int p : web_processes_of(app.pid())) ::kill(p, SIGKILL);
    ASSERT_TRUE(app.wait_for_line("ended (it crashed) more than 3 times within 60 seconds; its page is not loaded again", 20s))
        << app.stderr_text();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(loads(), 4) << s.reports.all();
    EXPECT_EQ(count_lines_with(app.lines(), again), 3) << app.stderr_text();
    EXPECT_FALSE(app.wait_exit(0ms)) << app.stderr_text();
}

namespace {

// The process's sockets: what a channel costs it (WebKit's own shared
// memory and pipes come and go with drawing, and say nothing of channels).
int open_sockets(int pid) {
    int n = 0;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code lec;
        auto target = std::filesystem::read_symlink(it->path(), lec);
        n += !lec && target.string().rfind("socket:", 0) == 0;
    }
    return n;
}

}  // namespace

// Code in the web process that does not follow the protocol (a second
// extension stands in for a compromised renderer) costs the shell a few
// descriptors and no memory beyond the frame bound.
TEST(Bridge, AWebProcessThatAsksForChannelsWithoutEndHoldsAFewAtMost) {
    Rig s;
    s.bundle.add_web_extensions({QV_BRIDGE_EXTENSION, QV_HOSTILE_EXTENSION});
    auto env = s.env("steady");
    const std::string out = s.desk.dir("hostile.txt");
    env.set("QV_TEST_HOSTILE", "channels");
    env.set("QV_TEST_HOSTILE_OUT", out);
    App app(s.desk, s.bundle.exe(), env);
    ASSERT_TRUE(s.reports.scenario("steady", "name", 40s)) << s.reports.all() << app.stderr_text();
    // Counted just before the flood, which waits for the count: the most
    // sockets seen over a second once the window has settled (WebKit opens
    // connections of its own for a while after the page's first report).
    for (auto until = Clock::now() + 30s; !exists(out + ".started") && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(exists(out + ".started")) << app.stderr_text();
    int before = 0;
    for (auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(50ms))
        before = std::max(before, open_sockets(app.pid()));
    write_file(out + ".go", "");
    for (auto until = Clock::now() + 90s; read_file(out).empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
    }
    const std::string seen = read_file(out);
    ASSERT_FALSE(seen.empty()) << app.stderr_text();
    // Every request got its channel, and the newest one is served.
    EXPECT_EQ(seen.rfind("channels 5000 reply ", 0), 0u) << seen;
    auto reply = shell::Json::parse(seen.substr(std::string("channels 5000 reply ").size()), nullptr, false);
    EXPECT_EQ(reply, (shell::Json{{"id", 1}, {"ok", true}, {"value", "Quorvale"}})) << seen;
    // Channels the shell dropped close as its main loop gets to them; the
    // view keeps four at most.
    int after = open_sockets(app.pid());
    for (auto until = Clock::now() + 30s; after > before + 8 && Clock::now() < until; after = open_sockets(app.pid()))
        std::this_thread::sleep_for(100ms);
    EXPECT_LE(after, before + 8) << "sockets before the flood: " << before;
    EXPECT_FALSE(app.wait_exit(0ms)) << app.stderr_text();
}

TEST(Bridge, AFrameOfAnotherKindIsNotBufferedWhole) {
    Rig s;
    s.bundle.add_web_extensions({QV_BRIDGE_EXTENSION, QV_HOSTILE_EXTENSION});
    auto env = s.env("steady");
    const std::string out = s.desk.dir("hostile.txt");
    env.set("QV_TEST_HOSTILE", "frame");
    env.set("QV_TEST_HOSTILE_OUT", out);
    App app(s.desk, s.bundle.exe(), env);
    ASSERT_TRUE(s.reports.scenario("steady", "name", 40s)) << s.reports.all() << app.stderr_text();
    for (auto until = Clock::now() + 90s; read_file(out).empty() && Clock::now() < until;)
        std::this_thread::sleep_for(200ms);
    const std::string seen = read_file(out);
    ASSERT_FALSE(seen.empty()) << app.stderr_text();
    // The shell closed the channel at the header; what the socket buffers
    // took before that is all that was written.
    size_t written = 0;
    ASSERT_EQ(std::sscanf(seen.c_str(), "frame written %zu", &written), 1) << seen;
    EXPECT_NE(seen.find("closed yes"), std::string::npos) << seen;
    EXPECT_LT(written, size_t{16} << 20) << seen;
    EXPECT_TRUE(app.wait_for_line("a web process sent a bridge frame of an unknown kind; its channel is closed", 5s));
    // The page's own channel is untouched: it goes on answering.
    auto answered = [&] {
        int n = 0;
        std::istringstream is(s.reports.all());
        std::string line;
        while (std::getline(is, line)) {
            auto j = shell::Json::parse(line, nullptr, false);
            n += j.is_object() && j.contains("steady") && j["name"].value("value", "") == "Quorvale";
        }
        return n;
    };
    const int before = answered();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(answered(), before) << s.reports.all();
}

namespace {

// The stand-in extension's lines, once `count` of them are there.
std::vector<std::string> hostile_lines(const std::string& out, size_t count, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> lines;
    for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
        lines.clear();
        std::istringstream is(read_file(out));
        for (std::string l; std::getline(is, l);) lines.push_back(l);
        if (lines.size() >= count || Clock::now() >= until) return lines;
    }
}

// "<label> <reply>": the reply's value and whether it was ok.
std::string reply_in(const std::string& line, const std::string& label) {
    if (line.rfind(label + " ", 0) != 0) return "(no " + label + " line: " + line + ")";
    auto j = shell::Json::parse(line.substr(label.size() + 1), nullptr, false);
    if (!j.is_object()) return "(no reply: " + line + ")";
    return (j.value("ok", false) ? "ok " : "refused ") + j["value"].dump();
}

}  // namespace

// Who calls is decided in the UI process: a web process that claims another
// page's address for a call (the stand-in extension) is refused, and nothing
// runs. The same claim of the page's own address is admitted.
TEST(Bridge, ACallerAddressTheWebProcessMakesUpIsRefused) {
    Desktop desk;
    Reports reports(desk.dir("reports.jsonl"));
    TempDir srv_dir;
    StandaloneServer server(desk, reports, srv_dir.path());
    ASSERT_GT(server.port, 0);
    const std::string app_origin = "http://127.0.0.1:" + std::to_string(server.port);
    struct Case {
        const char* name;
        std::string page, claim, reply;
        bool writes;
    } cases[] = {
        {"a page on localhost claims the web app's address", "http://localhost:" + std::to_string(server.port),
         app_origin + "/", "refused \"Command set_active_project not allowed by ACL\"", false},
        {"a page on localhost claims the start page it left", "http://localhost:" + std::to_string(server.port),
         "qvapp://localhost/index.html", "refused \"Command set_active_project not allowed by ACL\"", false},
        {"the web app's page claims its own address", app_origin, "", "ok null", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle;
        bundle.add_web_extensions({QV_BRIDGE_EXTENSION, QV_HOSTILE_EXTENSION});
        const std::string out = desk.dir(std::string("claim-") + std::to_string(&c - cases) + ".txt");
        const std::string state = desk.home() + "/.quorvale/state.json";
        std::remove(state.c_str());
        Environment env;
        env.set("QUORVALE_URL", c.page + "/?scenario=none");
        env.set("QV_TEST_HOSTILE", "claim");
        env.set("QV_TEST_HOSTILE_CLAIM", c.claim);
        env.set("QV_TEST_HOSTILE_OUT", out);
        App app(desk, bundle.exe(), env);
        auto lines = hostile_lines(out, 1);
        ASSERT_EQ(lines.size(), 1u) << app.stderr_text();
        EXPECT_EQ(reply_in(lines[0], "claim"), c.reply);
        EXPECT_EQ(exists(state), c.writes) << read_file(state);
        if (c.writes) {
            EXPECT_NE(read_file(state).find("/p/Claimed"), std::string::npos) << read_file(state);
        }
        app.signal(SIGTERM);
        app.wait_exit(10s);
    }
}

// A call is judged from its head (its caller and its name) before anything
// else of it is read: a refused call is answered before the rest of it has
// even been written, its arguments are skipped unread, and arguments that
// would not parse do not change the refusal.
TEST(Bridge, ACallIsJudgedFromItsHeadBeforeItsArguments) {
    Desktop desk;
    Bundle bundle;
    bundle.add_web_extensions({QV_BRIDGE_EXTENSION, QV_HOSTILE_EXTENSION});
    Reports reports(desk.dir("reports.jsonl"));
    TempDir srv_dir;
    StandaloneServer server(desk, reports, srv_dir.path());
    ASSERT_GT(server.port, 0);
    const std::string out = desk.dir("head.txt");
    Environment env;
    env.set("QUORVALE_URL", "http://localhost:" + std::to_string(server.port) + "/?scenario=none");
    env.set("QV_TEST_HOSTILE", "head");
    env.set("QV_TEST_HOSTILE_OUT", out);
    App app(desk, bundle.exe(), env);
    auto lines = hostile_lines(out, 3, 90s);
    ASSERT_EQ(lines.size(), 3u) << read_file(out) << app.stderr_text();
    EXPECT_EQ(lines[0].rfind("early yes ", 0), 0u) << lines[0];
    EXPECT_EQ(reply_in(lines[0], "early yes"),
              "refused \"Command set_active_project not allowed by ACL\"");
    EXPECT_EQ(reply_in(lines[1], "next"), "refused \"Command plugin:app|name not allowed by ACL\"");
    EXPECT_EQ(reply_in(lines[2], "unparsed"), "refused \"Command plugin:app|name not allowed by ACL\"");
    EXPECT_FALSE(app.wait_exit(0ms)) << app.stderr_text();
}

// The shell closed a page's channel (here: a web process asked for more
// channels than a view keeps): that document's calls fail, and the next
// document of the page asks for a channel again and has the API.
TEST(Bridge, APageWhoseChannelTheShellClosedGetsOneAgainAfterAReload) {
    Rig s;
    s.bundle.add_web_extensions({QV_BRIDGE_EXTENSION, QV_HOSTILE_EXTENSION});
    auto env = s.env("reask");
    const std::string out = s.desk.dir("crowd.txt");
    env.set("QV_TEST_HOSTILE", "crowd");
    env.set("QV_TEST_HOSTILE_OUT", out);
    App app(s.desk, s.bundle.exe(), env);
    auto lost = s.reports.scenario("reask", "lost", 60s);
    ASSERT_TRUE(lost) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*lost)["lost"], (shell::Json{{"ok", false}, {"error", "the command ended without a reply"}}))
        << lost->dump();
    EXPECT_EQ(hostile_lines(out, 1), std::vector<std::string>{"crowd done 4"});
    auto again = s.reports.scenario("reask", "again", 40s);
    ASSERT_TRUE(again) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*again)["again"], "object") << again->dump();
    EXPECT_EQ((*again)["after"], (shell::Json{{"ok", true}, {"value", "Quorvale"}})) << again->dump();
}

TEST(Bridge, PopupOfAPageHasNoShell) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("popup"));
    auto r = s.reports.scenario("popup", "popup", 40s);
    ASSERT_TRUE(r) << s.reports.all() << app.stderr_text();
    EXPECT_NE((*r)["popup"], "object") << r->dump();
    EXPECT_FALSE(s.reports.wait(
        [](const shell::Json& j) { return j.value("at", "").find("popup=1") != std::string::npos && j.value("hasShell", false); },
        3s))
        << s.reports.all();
}

// A page that floods calls and then reads none of the replies for seconds:
// another window's calls are answered all the while, and the flood's replies
// all arrive in the end.
TEST(Bridge, PageFloodingCallsDoesNotStallTheMainThread) {
    Rig s(test_host_binary());
    auto env = s.env("flood");
    env.set("QV_TEST_WINDOWS", "sync-view=http://127.0.0.1:{port}/?scenario=ticker");
    App app(s.desk, s.bundle.exe(), env);
    ASSERT_TRUE(s.reports.scenario("ticker", "tick", 40s)) << s.reports.all() << app.stderr_text();
    auto done = s.reports.wait([](const shell::Json& j) { return j.value("flood", "") == "done"; }, 90s);
    ASSERT_TRUE(done) << s.reports.all() << app.stderr_text();
    EXPECT_EQ((*done)["right"], 3000);
    // The ticks reported between the flood's start and its end, in arrival order.
    std::istringstream is(s.reports.all());
    std::string line;
    int phase = 0, ticks = 0;
    while (std::getline(is, line)) {
        auto j = shell::Json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j.value("flood", "") == "start") phase = 1;
        else if (j.value("flood", "") == "done") phase = 2;
        else if (phase == 1 && j.contains("tick")) ++ticks;
    }
    // About a hundred when the main thread stays free; a dozen or so when it
    // blocks on the flooding page's full socket.
    EXPECT_GE(ticks, 30) << s.reports.all();
}

TEST(NavigationGuard, CloudHomePageInMainGoesToTheSamePathOnTheLocalServer) {
    Rig s;
    App app(s.desk, s.bundle.exe(), s.env("guard"));
    auto r = s.reports.wait([](const shell::Json& j) {
        return j.value("loaded", "").find("/en/projects") != std::string::npos;
    }, 40s);
    ASSERT_TRUE(r) << s.reports.all() << app.stderr_text();
    std::string loaded = (*r)["loaded"];
    EXPECT_EQ(loaded.rfind("http://127.0.0.1:", 0), 0u) << loaded;
    EXPECT_EQ(loaded.substr(loaded.find('/', 8)), "/en/projects") << "query and fragment dropped: " << loaded;
}
