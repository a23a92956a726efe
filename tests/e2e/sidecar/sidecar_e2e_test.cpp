// The local web-app server in the real application under Xvfb, with fixture
// servers in the bundle's resource folder: the main window reaches a ready
// server, a failed start shows the failure page as a person sees it, the
// environment can name the URL instead, and no server outlives a close
// request or the application.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// A server whose application died comes to this process instead of to an
// init that may never reap it, so "stopped" can be told from "left a zombie".
[[maybe_unused]] const bool g_subreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

const std::string kStartPage = "qvapp://localhost/index.html";
const std::string kHeading = "Could not start Quorvale";
const std::string kExplanation =
    "The bundled local server failed to start. Details below \xE2\x80\x94 copy this if you report the issue.";

// The application (or the test host) in a bundle whose web server is a
// fixture script; the fixture writes its pid to `pidfile`.
struct Rig {
    Desktop desk;
    Bundle bundle;
    std::string pidfile;
    explicit Rig(const std::string& server, const std::string& binary = app_binary())
        : bundle(binary), pidfile(desk.dir("server.pid")) {
        bundle.set_server_script_from(fixture("sidecar/" + server));
    }
    Environment env() const {
        Environment e;
        e.set("QV_FIXTURE_PIDFILE", pidfile);
        return e;
    }
    std::string server_js() const { return bundle.resources() + "/web/server.js"; }
};

std::string proc_stat(int pid) { return read_file("/proc/" + std::to_string(pid) + "/stat"); }

int parent_of(int pid) {
    std::string s = proc_stat(pid);
    auto rp = s.rfind(')');
    return rp == std::string::npos || rp + 4 >= s.size() ? 0 : std::atoi(s.c_str() + rp + 4);
}

std::string state_of(int pid) {
    std::string s = proc_stat(pid);
    if (s.empty()) return "gone";
    return "state " + s.substr(s.rfind(')') + 2, 1) + ", parent " + std::to_string(parent_of(pid));
}

// Running: alive and not a zombie.
bool running(int pid) { return process_exists(pid) && !process_is_zombie(pid); }

// Waits until the process is gone entirely, neither running nor a zombie. A
// zombie that came to this process because the application ended is reaped
// here (nobody else can); one whose parent still runs counts as left behind.
bool wait_gone(int pid, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (proc_stat(pid).empty()) return true;
        if (process_is_zombie(pid) && parent_of(pid) == ::getpid()) ::waitpid(pid, nullptr, WNOHANG);
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The first document whose URI begins with `prefix`.
const shell::Json* doc_with_uri(const shell::Json& snap, const std::string& prefix) {
    for (auto& d : snap)
        if (d.value("uri", "").rfind(prefix, 0) == 0) return &d;
    return nullptr;
}

std::string joined_text(const shell::Json& doc) {
    std::string out;
    for (auto& t : doc["text"]) out += t.get<std::string>() + "\n";
    return out;
}

// Waits for a document on a URI beginning with `prefix` for which `pred` holds; gives it.
std::optional<shell::Json> wait_doc(App& app, const std::string& prefix,
                                    const std::function<bool(const shell::Json&)>& pred,
                                    std::chrono::milliseconds limit = 30s) {
    shell::Json snap;
    bool ok = app.wait_for_a11y(
        [&](const shell::Json& s) {
            auto* d = doc_with_uri(s, prefix);
            return d && pred(*d);
        },
        limit, &snap);
    if (!ok) {
        ADD_FAILURE() << "no such document on " << prefix << "; last snapshot " << snap.dump();
        return std::nullopt;
    }
    return *doc_with_uri(snap, prefix);
}

// The failure page in the main window, once its heading shows.
std::optional<shell::Json> wait_failure_page(App& app, std::chrono::milliseconds limit = 30s) {
    return wait_doc(app, kStartPage, [](const shell::Json& d) { return !d["headings"].empty(); }, limit);
}

// The message box's text as a screen reader gives it: the block after the explanation.
std::string box_text(const shell::Json& doc) {
    const auto& t = doc["text"];
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i] == kExplanation) return t[i + 1].get<std::string>();
    return "(no message box)";
}

// The start page as the application opened it: nothing on it.
bool plain_start_page(const shell::Json& d) { return d["text"].empty() && d["headings"].empty(); }

// Lines of the application's standard error that contain `needle`, by index.
std::vector<size_t> lines_with(const App& app, const std::string& needle) {
    std::vector<size_t> at;
    auto lines = app.lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(needle) != std::string::npos) at.push_back(i);
    return at;
}

// How many pixels of the screenshot have exactly this colour.
long pixels_of(const Desktop& d, const std::string& png, const std::string& colour) {
    std::string out = d.run({"/usr/bin/convert", png, "-alpha", "off", "-fill", "black", "+opaque", colour, "-fill",
                             "white", "-opaque", colour, "-format", "%[fx:int(mean*w*h+0.5)]", "info:"});
    return std::atol(out.c_str());
}

// Sends a close request to the toplevel with this title, as a window manager
// does; waits for the window to carry its title if it does not yet.
bool request_close(const Desktop& d, const std::string& title, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (std::atoi(d.run({QV_CLOSE_WINDOW, title}).c_str()) == 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool wait_window_gone(const Desktop& d, const std::string& title, std::chrono::milliseconds limit = 15s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (d.xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}).empty()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The port from "[quorvale] spawning sidecar: NODE SCRIPT (PORT=N)".
std::string spawned_port(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex(R"(\(PORT=(\d+)\)$)")) ? m[1].str() : "";
}

// The Node.js the application chose, from that line.
std::string spawned_node(App& app, const Rig& r) {
    auto line = app.wait_for_line("[quorvale] spawning sidecar: ");
    if (!line) return "(no spawning line)";
    const std::string head = "[quorvale] spawning sidecar: ";
    auto end = line->find(" " + r.server_js() + " (PORT=");
    return end == std::string::npos ? *line : line->substr(head.size(), end - head.size());
}

// A ready server in the main window: gives its port, after checking what the
// main window shows and the order of the lines that led there.
std::string expect_main_on_server(App& app, const Rig& r) {
    auto spawning = app.wait_for_line("[quorvale] spawning sidecar: ");
    if (!spawning) {
        ADD_FAILURE() << "no spawning line";
        return "";
    }
    std::string port = spawned_port(*spawning);
    const std::string url = "http://127.0.0.1:" + port;
    const std::string node = spawned_node(app, r);
    EXPECT_TRUE(fs::exists(node)) << *spawning;
    EXPECT_EQ(*spawning, "[quorvale] spawning sidecar: " + node + " " + r.server_js() + " (PORT=" + port + ")");
    auto doc = wait_doc(app, url + "/", [](const shell::Json& d) { return !d["text"].empty(); });
    if (!doc) return "";
    EXPECT_EQ(doc->value("uri", ""), url + "/") << "the serialised URL, with its trailing slash";
    EXPECT_NE(joined_text(*doc).find("fixture server"), std::string::npos) << doc->dump();
    // The navigation follows the spawn, and only one start happens.
    auto spawn_at = lines_with(app, "[quorvale] spawning sidecar: ");
    auto nav_at = lines_with(app, "[quorvale] navigating to ");
    EXPECT_EQ(spawn_at.size(), 1u);
    EXPECT_EQ(nav_at.size(), 1u);
    if (spawn_at.size() == 1 && nav_at.size() == 1) {
        EXPECT_LT(spawn_at[0], nav_at[0]);
        EXPECT_EQ(app.lines()[nav_at[0]], "[quorvale] navigating to " + url);
    }
    return port;
}

}  // namespace

TEST(SidecarE2E, ReadyServerIsShownAndClosingTheWindowStopsIt) {
    Rig r("ready.js");
    App app(r.desk, r.bundle.exe(), r.env());
    ASSERT_FALSE(expect_main_on_server(app, r).empty()) << app.stderr_text();
    auto server = wait_for_pid_file(r.pidfile);
    ASSERT_TRUE(server);
    EXPECT_TRUE(running(*server));

    ASSERT_TRUE(r.desk.press_window_button("Close"));
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st) << "the application did not end after its last window closed";
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(wait_gone(*server)) << "server left behind: " << state_of(*server);
}

TEST(SidecarE2E, ServerThatExitsAtOnceIsReportedOnAStyledFailurePage) {
    Rig r("exit_at_once.js");
    App app(r.desk, r.bundle.exe(), r.env());
    auto doc = wait_failure_page(app);
    ASSERT_TRUE(doc) << app.stderr_text();
    EXPECT_EQ(doc->value("uri", ""), kStartPage);
    EXPECT_EQ((*doc)["headings"], shell::Json::array({kHeading}));
    EXPECT_EQ(box_text(*doc),
              "Sidecar exited before reporting ready.\n\nNode binary: " + spawned_node(app, r) +
                  "\n\nLast lines from sidecar:\n"
              "stderr> Error: Cannot find module <next/dist/server>\n"
              "stderr>     at \"quoted\" \\ path\n")
        << doc->dump(2);
    EXPECT_NE(joined_text(*doc).find("Common fixes:"), std::string::npos);
    EXPECT_EQ(lines_with(app, "[quorvale] sidecar failed: Sidecar exited before reporting ready.").size(), 1u);
    EXPECT_TRUE(lines_with(app, "[quorvale] navigating to").empty());

    // What a person sees: the report's own colours, not unstyled text on the start page.
    // The witness goes with the desktop's folder; QV_E2E_KEEP_SHOTS=<folder> keeps a copy.
    std::string shot = r.desk.dir("failure-page.png");
    r.desk.screenshot(shot);
    if (const char* keep = std::getenv("QV_E2E_KEEP_SHOTS"))
        fs::copy_file(shot, std::string(keep) + "/sidecar-failure-page.png", fs::copy_options::overwrite_existing);
    EXPECT_GT(pixels_of(r.desk, shot, "#FF6B6B"), 150) << "no heading in its colour";
    EXPECT_GT(pixels_of(r.desk, shot, "#1A1626"), 40000) << "no message box in its colour";
    EXPECT_GT(pixels_of(r.desk, shot, "#2A2440"), 500) << "no border around the message box";
    EXPECT_GT(pixels_of(r.desk, shot, "#8E869F"), 150) << "no muted text";

    auto server = wait_for_pid_file(r.pidfile);
    ASSERT_TRUE(server);
    EXPECT_TRUE(wait_gone(*server)) << state_of(*server);
}

TEST(SidecarE2E, MarkupInTheServersOutputIsShownAsText) {
    Rig r("markup_output.js");
    App app(r.desk, r.bundle.exe(), r.env());
    auto doc = wait_failure_page(app);
    ASSERT_TRUE(doc) << app.stderr_text();
    // No heading, link or image came from the output, and its script did not run.
    EXPECT_EQ((*doc)["headings"], shell::Json::array({kHeading}));
    EXPECT_TRUE((*doc)["links"].empty()) << doc->dump();
    EXPECT_EQ(doc->value("title", ""), "Quorvale");
    std::string box = box_text(*doc);
    EXPECT_NE(box.find("stdout> <h1>stdout heading</h1><a href=\"http://127.0.0.1:1/\">a link</a>\n"), std::string::npos)
        << box;
    EXPECT_NE(box.find("stderr> <img src=x alt=\"an image\"> <b>bold</b> &amp; </pre>"
                       "<script>document.title=\"x\"</script>\n"),
              std::string::npos)
        << box;
    EXPECT_NE(joined_text(*doc).find("Common fixes:"), std::string::npos) << "the report after the box is intact";
}

TEST(SidecarE2E, ServerThatNeverGetsReadyIsStoppedAfter30Seconds) {
    Rig r("never_ready.js");
    App app(r.desk, r.bundle.exe(), r.env());
    auto server = wait_for_pid_file(r.pidfile);
    ASSERT_TRUE(server) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_line("[sidecar] Local: still waiting"));
    EXPECT_TRUE(running(*server));
    // Waiting: the start page as it was.
    ASSERT_TRUE(wait_doc(app, kStartPage, plain_start_page));

    auto doc = wait_failure_page(app, 60s);
    ASSERT_TRUE(doc) << app.stderr_text();
    EXPECT_EQ(box_text(*doc),
              "Sidecar didn't report ready within 30s.\n\nNode binary: " + spawned_node(app, r) +
                  "\n\nLast lines from sidecar:\n"
              "stdout> compiling...\nstdout> Local: still waiting\n");
    // Killed and reaped by the application, which goes on running.
    EXPECT_TRUE(wait_gone(*server)) << state_of(*server);
    EXPECT_FALSE(app.wait_exit(0ms));
}

TEST(SidecarE2E, EnvironmentNamesTheUrlAndNoServerStarts) {
    // A server the application did not start, for the URL to name.
    TempDir page_dir;
    shell::Command c;
    c.program = "/usr/bin/node";
    c.args = {fixture("sidecar/page_server.js")};
    c.env = {{"QV_PORT_FILE", page_dir / "port"}};
    c.out = shell::Stdio::Null;
    auto page_server = shell::spawn_process(c);
    ASSERT_TRUE(page_server.ok()) << page_server.error();
    auto page_port = wait_for_pid_file(page_dir / "port");
    ASSERT_TRUE(page_port);
    const std::string page = "http://127.0.0.1:" + std::to_string(*page_port);

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> vars;
        std::string nav_line;  // the URL text as chosen
        std::string shown;     // the main window's URI afterwards
    } cases[] = {
        {"empty URL", {{"QUORVALE_URL", ""}}, "", kStartPage},
        {"URL wins over port",
         {{"QUORVALE_URL", page + "/from-url"}, {"QUORVALE_SIDECAR_PORT", std::to_string(*page_port)}},
         page + "/from-url",
         page + "/from-url"},
        {"port of letters", {{"QUORVALE_SIDECAR_PORT", "abc"}}, "http://127.0.0.1:abc", kStartPage},
        {"port above 65535", {{"QUORVALE_SIDECAR_PORT", "65536"}}, "http://127.0.0.1:65536", kStartPage},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        Rig r("ready.js");
        Environment env = r.env();
        for (auto& [n, v] : k.vars) env.set(n, v);
        App app(r.desk, r.bundle.exe(), env);
        auto nav = app.wait_for_line("[quorvale] navigating to ");
        ASSERT_TRUE(nav) << app.stderr_text();
        EXPECT_EQ(*nav, "[quorvale] navigating to " + k.nav_line);
        if (k.shown == kStartPage) {
            auto doc = wait_doc(app, kStartPage, [](const shell::Json&) { return true; });
            ASSERT_TRUE(doc);
            EXPECT_TRUE(plain_start_page(*doc)) << "no failure page: " << doc->dump();
        } else {
            auto doc = wait_doc(app, k.shown, [](const shell::Json& d) { return !d["text"].empty(); });
            ASSERT_TRUE(doc) << app.stderr_text();
            EXPECT_EQ(doc->value("uri", ""), k.shown);
            EXPECT_NE(joined_text(*doc).find("page server at /from-url"), std::string::npos) << doc->dump();
        }
        // The URL is chosen before any start, so by now none can follow.
        EXPECT_TRUE(lines_with(app, "spawning sidecar").empty()) << app.stderr_text();
        EXPECT_TRUE(lines_with(app, "sidecar failed").empty()) << app.stderr_text();
        EXPECT_FALSE(exists(r.pidfile)) << "a server was started";
    }
    (void)page_server->kill();
    (void)page_server->wait();
}

TEST(SidecarE2E, MissingNodeOverrideIsShownAlone) {
    Rig r("ready.js");
    Environment env = r.env();
    env.set("QUORVALE_NODE_PATH", "/nonexistent/node");
    App app(r.desk, r.bundle.exe(), env);
    auto doc = wait_failure_page(app);
    ASSERT_TRUE(doc) << app.stderr_text();
    EXPECT_EQ(box_text(*doc), "QUORVALE_NODE_PATH points at a missing file: /nonexistent/node") << doc->dump(2);
    EXPECT_EQ(lines_with(app, "[quorvale] sidecar failed: QUORVALE_NODE_PATH points at a missing file: /nonexistent/node")
                  .size(),
              1u)
        << app.stderr_text();
    EXPECT_TRUE(lines_with(app, "spawning sidecar").empty());
    EXPECT_FALSE(exists(r.pidfile));
}

// With no Node.js at any of the built-in places. The application runs in a
// mount namespace of its own where each candidate that exists on this machine
// is hidden by an overlay whiteout; the rest of the system stays as it is.
TEST(SidecarE2E, NoNodeAnywhereShowsTheNotFoundTextAlone) {
    Rig r("ready.js");
    const std::string wrapper = r.desk.dir("no-node.sh");
    write_file(wrapper,
               "#!/bin/sh\n"
               "# usage: no-node.sh WORKDIR (--probe | EXE)\n"
               "exec /usr/bin/unshare -m /bin/sh -c '\n"
               "  set -e\n"
               "  mount --make-rprivate /\n"
               "  n=0\n"
               "  for c in /opt/homebrew/opt/node@22/bin/node /usr/local/opt/node@22/bin/node\\\n"
               "           /opt/homebrew/opt/node@20/bin/node /usr/local/opt/node@20/bin/node\\\n"
               "           /opt/homebrew/bin/node /usr/local/bin/node /usr/bin/node; do\n"
               "    [ -e \"$c\" ] || continue\n"
               "    n=$((n+1)); mkdir -p \"$0/$n/u\" \"$0/$n/w\"\n"
               "    mknod \"$0/$n/u/$(basename \"$c\")\" c 0 0\n"
               "    d=$(dirname \"$c\")\n"
               "    mount -t overlay overlay -o \"lowerdir=$d,upperdir=$0/$n/u,workdir=$0/$n/w\" \"$d\"\n"
               "    [ ! -e \"$c\" ]\n"
               "  done\n"
               "  if [ \"$1\" = --probe ]; then echo hidden; exit 0; fi\n"
               "  exec \"$1\"' \"$1\" \"$2\"\n",
               0755);
    if (r.desk.run({wrapper, r.desk.dir("ov-probe"), "--probe"}) != "hidden\n")
        GTEST_SKIP() << "no mount namespace with overlayfs here; the not-found text is covered by the lookup's unit tests";

    write_file(r.desk.dir("exe.sh"), "#!/bin/sh\nexec " + wrapper + " " + r.desk.dir("ov") + " " + r.bundle.exe() + "\n",
               0755);
    App app(r.desk, r.desk.dir("exe.sh"), r.env());
    auto doc = wait_failure_page(app);
    ASSERT_TRUE(doc) << app.stderr_text();
    const std::string not_found =
        "Node.js wasn't found in any of the usual locations. Tried Homebrew kegs (node@22, node@20) and the bare "
        "/usr/local/bin/node + /opt/homebrew/bin/node symlinks. Install Node 20+ \xE2\x80\x94 `brew install node@22` "
        "\xE2\x80\x94 and try again. Or set QUORVALE_NODE_PATH to your node binary's absolute path.";
    ASSERT_EQ(not_found.size(), 284u) << "the text as given is 284 bytes";
    EXPECT_EQ(box_text(*doc), not_found) << doc->dump(2);
    EXPECT_TRUE(lines_with(app, "spawning sidecar").empty());
    EXPECT_FALSE(exists(r.pidfile));
}

// The server belongs to main's web app: closing "sync-view" leaves it
// serving, and main's own close stops it.
TEST(SidecarE2E, ClosingTheSecondWindowKeepsTheServerAndClosingMainStopsIt) {
    Rig r("ready.js", test_host_binary());
    Environment env = r.env();
    env.set("QV_TEST_WINDOWS", "sync-view=http://127.0.0.1:{port}/");
    App app(r.desk, r.bundle.exe(), env);
    std::string port = expect_main_on_server(app, r);
    ASSERT_FALSE(port.empty()) << app.stderr_text();
    auto server = wait_for_pid_file(r.pidfile);
    ASSERT_TRUE(server);
    ASSERT_TRUE(app.wait_for_line("[test-host] window sync-view: built")) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_window("sync-view"));
    EXPECT_TRUE(running(*server));

    ASSERT_TRUE(request_close(r.desk, "sync-view"));
    ASSERT_TRUE(wait_window_gone(r.desk, "sync-view"));
    std::this_thread::sleep_for(500ms);  // a kill would have landed by now
    EXPECT_TRUE(running(*server)) << state_of(*server);
    std::string answer = r.desk.run({"/usr/bin/node", "-e",
                                     "fetch(process.argv[1]).then((r) => r.text()).then((t) => process.stdout.write(t))",
                                     "http://127.0.0.1:" + port + "/"});
    EXPECT_NE(answer.find("fixture server"), std::string::npos) << "the server stopped answering: " << answer;
    EXPECT_FALSE(app.wait_exit(0ms)) << "the application ended with its second window";
    shell::Json snap = r.desk.a11y();
    EXPECT_TRUE(doc_with_uri(snap, "http://127.0.0.1:" + port + "/")) << "main keeps its page: " << snap.dump();

    ASSERT_TRUE(r.desk.press_window_button("Close"));
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(wait_gone(*server)) << "main's close left the server: " << state_of(*server);
}

// A server that ends after it got ready (here: killed from outside) is
// reaped at once, with one line saying so; the application runs on.
TEST(SidecarE2E, ServerThatEndsOnItsOwnIsReapedWithOneLine) {
    Rig r("ready.js");
    App app(r.desk, r.bundle.exe(), r.env());
    ASSERT_FALSE(expect_main_on_server(app, r).empty()) << app.stderr_text();
    auto server = wait_for_pid_file(r.pidfile);
    ASSERT_TRUE(server);
    ASSERT_EQ(parent_of(*server), app.pid());
    ASSERT_EQ(::kill(*server, SIGTERM), 0);
    EXPECT_TRUE(app.wait_for_line("[quorvale] sidecar ended on its own: signal 15", 10s)) << app.stderr_text();
    // Gone while its parent runs: nobody but the application could have reaped it.
    EXPECT_TRUE(wait_gone(*server)) << "left as " << state_of(*server);
    EXPECT_FALSE(app.wait_exit(0ms));
    EXPECT_EQ(lines_with(app, "sidecar ended on its own").size(), 1u);

    ASSERT_TRUE(r.desk.press_window_button("Close"));
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(lines_with(app, "sidecar ended on its own").size(), 1u) << "main's close found nothing to stop";
}

TEST(SidecarE2E, CloseRequestBeforeTheServerIsReadyStopsNothing) {
    Rig r("gated_ready.js", test_host_binary());
    const std::string go = r.desk.dir("go");
    Environment env = r.env();
    env.set("QV_FIXTURE_GO", go);
    env.set("QV_TEST_WINDOWS", "early=about:blank");
    App app(r.desk, r.bundle.exe(), env);
    auto server = wait_for_pid_file(r.pidfile);
    ASSERT_TRUE(server) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_window("early")) << app.stderr_text();
    ASSERT_TRUE(request_close(r.desk, "early"));
    ASSERT_TRUE(wait_window_gone(r.desk, "early"));
    ASSERT_TRUE(lines_with(app, "[quorvale] navigating to").empty()) << "the server got ready too early";

    write_file(go, "");
    auto nav = app.wait_for_line("[quorvale] navigating to http://127.0.0.1:");
    ASSERT_TRUE(nav) << app.stderr_text();
    std::string url = nav->substr(std::string("[quorvale] navigating to ").size());
    auto doc = wait_doc(app, url + "/", [](const shell::Json& d) { return !d["text"].empty(); });
    ASSERT_TRUE(doc) << app.stderr_text();
    EXPECT_NE(joined_text(*doc).find("gated server page"), std::string::npos);
    EXPECT_TRUE(running(*server)) << "the early close stopped the server: " << state_of(*server);

    ASSERT_TRUE(r.desk.press_window_button("Close"));
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(wait_gone(*server)) << state_of(*server);
}

// Ending without a close request: the server goes with the application.
TEST(SidecarE2E, QuitOrAKillSignalLeavesNoServerBehind) {
    for (std::string how : {"Quit", "SIGTERM", "SIGKILL"}) {
        SCOPED_TRACE(how);
        Rig r("ready.js");
        App app(r.desk, r.bundle.exe(), r.env());
        ASSERT_FALSE(expect_main_on_server(app, r).empty()) << app.stderr_text();
        auto server = wait_for_pid_file(r.pidfile);
        ASSERT_TRUE(server);
        if (how == "Quit") {
            auto win = app.wait_for_window("Quorvale");
            ASSERT_TRUE(win);
            r.desk.xdotool({"windowfocus", "--sync", *win});
            r.desk.xdotool({"key", "--clearmodifiers", "ctrl+q"});
        } else {
            app.signal(how == "SIGTERM" ? SIGTERM : SIGKILL);
        }
        auto st = app.wait_exit(15s);
        ASSERT_TRUE(st) << "the application did not end";
        if (how == "Quit") {
            EXPECT_EQ(*st, 0);
        }
        EXPECT_TRUE(wait_gone(*server)) << "server outlived the application: " << state_of(*server);
    }
}

// The main window's web process ends while it shows the start page and the
// server gets ready a moment later (the window is still reloading the start
// page then, or has just done so): the hand-over still happens, and the start
// page does not stay in the window's history behind the web app; the same as
// without an end.
TEST(SidecarE2E, AWebProcessEndOnTheStartPageKeepsTheHandOverAndLeavesNoHistory) {
    const std::optional<std::chrono::milliseconds> no_end;
    for (auto delay : {no_end, std::optional(0ms), std::optional(40ms), std::optional(80ms), std::optional(120ms),
                       std::optional(200ms)}) {
        SCOPED_TRACE(delay ? "server ready " + std::to_string(delay->count()) + " ms after the end" : "no end");
        Rig r("gated_ready.js");
        const std::string go = r.desk.dir("go");
        Environment env = r.env();
        env.set("QV_FIXTURE_GO", go);
        App app(r.desk, r.bundle.exe(), env);
        ASSERT_TRUE(wait_for_pid_file(r.pidfile)) << app.stderr_text();
        ASSERT_TRUE(wait_doc(app, kStartPage, plain_start_page)) << app.stderr_text();
        if (delay) {
            auto procs = web_processes_of(app.pid());
            ASSERT_FALSE(procs.empty());
            for (int p : procs) ::kill(p, SIGKILL);
            ASSERT_TRUE(app.wait_for_line("ended (it crashed); loading its page again")) << app.stderr_text();
            std::this_thread::sleep_for(*delay);
        }
        write_file(go, "");
        auto nav = app.wait_for_line("[quorvale] navigating to http://127.0.0.1:");
        ASSERT_TRUE(nav) << app.stderr_text();
        std::string url = nav->substr(std::string("[quorvale] navigating to ").size());
        auto doc = wait_doc(app, url + "/", [](const shell::Json& d) {
            return joined_text(d).find("history length") != std::string::npos;
        });
        ASSERT_TRUE(doc) << app.stderr_text();
        EXPECT_NE(joined_text(*doc).find("history length 1\n"), std::string::npos) << doc->dump();
    }
}

// The failure page is written into the start page; when the window's web
// process ends and the start page is loaded again, the report is there again.
TEST(SidecarE2E, TheFailurePageSurvivesAWebProcessEnd) {
    Rig r("exit_at_once.js");
    App app(r.desk, r.bundle.exe(), r.env());
    auto first = wait_failure_page(app);
    ASSERT_TRUE(first) << app.stderr_text();
    const std::string box = box_text(*first);
    ASSERT_EQ(box.rfind("Sidecar exited before reporting ready.", 0), 0u) << box;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("end " + std::to_string(round));
        auto procs = web_processes_of(app.pid());
        ASSERT_FALSE(procs.empty());
        for (int p : procs) ::kill(p, SIGKILL);
        auto reloaded = [&] { return lines_with(app, "ended (it crashed); loading its page again").size(); };
        for (auto until = Clock::now() + 20s; reloaded() < static_cast<size_t>(round) && Clock::now() < until;)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(reloaded(), static_cast<size_t>(round)) << app.stderr_text();
        // The document of the new web process, not the one that ended.
        ASSERT_TRUE(wait_doc(app, kStartPage, [&](const shell::Json&) {
            return web_processes_of(app.pid()) != procs;
        }));
        auto doc = wait_failure_page(app);
        ASSERT_TRUE(doc) << app.stderr_text();
        EXPECT_EQ((*doc)["headings"], shell::Json::array({kHeading}));
        EXPECT_EQ(box_text(*doc), box);
        EXPECT_NE(joined_text(*doc).find("Common fixes:"), std::string::npos);
    }
}
