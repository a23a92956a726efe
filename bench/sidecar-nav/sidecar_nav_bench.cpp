// The local server's hand-over: from the server's ready line to the main
// window's navigation, and from exec to the web app's page load, for the real
// binary in a bundle whose local server is bench/sidecar-nav/server.js;
// beside, in the same desktop and interleaved, a bare Node.js start of the
// same server and a bare WebKitGTK start (bench/startup/bare_webkit with the
// start page) followed by one navigation to that server's page.
//
// Clocks: the server writes process.hrtime times (the monotonic clock) of its
// ready line, of the arrival of the page request ("navigation", the proxy
// for the window navigating: it is the request leaving WebKit's network
// process and reaching the server) and of the arrival of the fetch the page
// sends from its load event ("page loaded"). The preloaded load-marks library
// adds the time the application handed the navigation to WebKit (its script,
// or the load of the server page in place of a start page not yet committed) and
// WebKit's load-finished. Exec is taken just before the spawn.
//
// Usage: sidecar_nav_bench [runs]   (default 10; one unmeasured warm-up of each first)
#include "bench_rig.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Series = std::map<std::string, std::vector<double>>;

std::optional<bench::Mark> wait_loaded(const std::string& report) {
    return bench::wait_mark(report, [](const bench::Mark& m) { return m.event == "loaded"; }, 40s);
}

bool run_app(const e2e::Desktop& desk, const e2e::Bundle& bundle, const std::string& report, const std::string& marks,
             int ready_after_ms, Series& s) {
    std::remove(report.c_str());
    std::remove(marks.c_str());
    auto env = bench::marks_env(marks);
    env.set("QV_BENCH_REPORT", report);
    env.set("QV_BENCH_READY_AFTER_MS", std::to_string(ready_after_ms));
    auto proc = bench::launch(desk, bundle.exe(), {}, env);
    auto loaded = wait_loaded(report);
    if (!loaded) return std::fprintf(stderr, "application: the page never reported its load\n"), false;
    // WebKit's load-finished comes a moment after the page's load event.
    bench::wait_mark(marks, [](const bench::Mark& m) { return m.event == "finished" && m.detail.rfind("http:", 0) == 0; },
                     5s);
    auto rep = bench::read_marks(report);
    auto lm = bench::read_marks(marks);
    auto ready = bench::find_mark(rep, "ready"), nav = bench::find_mark(rep, "nav"),
         script = bench::find_mark(rep, "script"), server_exec = bench::find_mark(rep, "exec");
    // The hand-over: the navigation script, or (before the start page has
    // committed) the load of the server's page in its place.
    auto eval = bench::find_mark(lm, "eval", "window.location.replace");
    if (auto load = bench::find_mark(lm, "load_uri", "http:"); load && (!eval || load->ns < eval->ns)) eval = load;
    auto finished = bench::find_mark(lm, "finished", "http:");
    if (!ready || !nav || !script) return false;
    s["exec to page loaded (page's report)"].push_back(bench::ms_between(proc.exec_ns, loaded->ns));
    if (finished) s["exec to load-finished (WebKit)"].push_back(bench::ms_between(proc.exec_ns, finished->ns));
    if (auto go = bench::find_mark(lm, "load_uri", "qvapp:"))
        s["exec to start page load_uri"].push_back(bench::ms_between(proc.exec_ns, go->ns));
    if (auto done = bench::find_mark(lm, "finished", "qvapp:"))
        s["exec to start page load-finished"].push_back(bench::ms_between(proc.exec_ns, done->ns));
    if (server_exec) {
        s["exec to server process started"].push_back(bench::ms_between(proc.exec_ns, server_exec->ns));
        s["  server process started to its script running"].push_back(bench::ms_between(server_exec->ns, script->ns));
    }
    s["exec to server script running"].push_back(bench::ms_between(proc.exec_ns, script->ns));
    s["exec to ready line"].push_back(bench::ms_between(proc.exec_ns, ready->ns));
    s["ready line to navigation request at the server"].push_back(bench::ms_between(ready->ns, nav->ns));
    if (eval) {
        s["  ready line to navigation handed to WebKit"].push_back(bench::ms_between(ready->ns, eval->ns));
        s["  navigation handed over to request at the server"].push_back(bench::ms_between(eval->ns, nav->ns));
    }
    s["navigation request to page loaded"].push_back(bench::ms_between(nav->ns, loaded->ns));
    return true;
}

bool run_bare(const e2e::Desktop& desk, const std::string& server_js, const bench::StartPage& page,
              const std::string& page_file, const std::string& report, const std::string& marks, Series& s) {
    std::remove(report.c_str());
    std::remove(marks.c_str());
    e2e::Environment env;
    env.set("QV_BENCH_REPORT", report);
    auto server = bench::start_server(desk, server_js, env);
    auto ready = bench::wait_mark(report, [](const bench::Mark& m) { return m.event == "ready"; }, 10s);
    if (!ready) return false;
    s["node: exec to ready line"].push_back(bench::ms_between(server.proc.exec_ns, ready->ns));

    std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    auto proc = bench::launch(desk, QV_BARE_WEBKIT, {page_file, page.content_type, page.csp, "--then", url},
                              bench::marks_env(marks));
    auto loaded = wait_loaded(report);
    if (!loaded) return std::fprintf(stderr, "bare: the page never reported its load\n"), false;
    bench::wait_mark(marks, [](const bench::Mark& m) { return m.event == "finished" && m.detail.rfind("http:", 0) == 0; },
                     5s);
    auto rep = bench::read_marks(report);
    auto lm = bench::read_marks(marks);
    auto nav = bench::find_mark(rep, "nav");
    auto start_done = bench::find_mark(lm, "finished", "qvbare:");
    auto go = bench::find_mark(lm, "load_uri", "http:");
    auto finished = bench::find_mark(lm, "finished", "http:");
    if (!nav || !start_done || !go) return false;
    s["webkit: exec to page loaded (page's report)"].push_back(bench::ms_between(proc.exec_ns, loaded->ns));
    if (finished) s["webkit: exec to load-finished (WebKit)"].push_back(bench::ms_between(proc.exec_ns, finished->ns));
    s["webkit: exec to start page load-finished"].push_back(bench::ms_between(proc.exec_ns, start_done->ns));
    s["webkit: load_uri to navigation request at the server"].push_back(bench::ms_between(go->ns, nav->ns));
    s["webkit: one navigation (load_uri to page loaded)"].push_back(bench::ms_between(go->ns, loaded->ns));
    return true;
}

void print(const Series& s, const std::vector<std::string>& order) {
    for (auto& k : order)
        if (auto it = s.find(k); it != s.end()) bench::print_row(k, it->second);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    // A build machine's extra CA file for Node.js is no part of a desktop's
    // start, and reading it costs every Node.js start tens of milliseconds:
    // on the application's path (it starts its server) but not on the bare
    // program's (its server runs before it). QV_BENCH_KEEP_NODE_CA=1 keeps it.
    const bool keep_ca = std::getenv("QV_BENCH_KEEP_NODE_CA") != nullptr;
    const bool had_ca = std::getenv("NODE_EXTRA_CA_CERTS") != nullptr;
    if (!keep_ca) ::unsetenv("NODE_EXTRA_CA_CERTS");
    e2e::Desktop desk;
    e2e::Bundle bundle;
    std::string script = e2e::read_file(QV_NAV_SERVER_JS);
    bundle.add_resource("web/server.js", script);
    std::string server_js = desk.dir("bare-server/server.js");
    e2e::write_file(server_js, script);
    bench::StartPage page = bench::start_page();
    std::string page_file = desk.dir("start-page.html");
    e2e::write_file(page_file, page.body);
    std::string report = desk.dir("report.txt"), marks = desk.dir("marks.txt");

    // "late": the server holds its ready line back until well after the start
    // page has loaded, so the hand-over is timed without waiting for that page.
    constexpr int kLateMs = 1500;
    Series app, late, bare, unused;
    auto settle = [] { std::this_thread::sleep_for(300ms); };
    (void)run_app(desk, bundle, report, marks, 0, unused), settle();
    (void)run_bare(desk, server_js, page, page_file, report, marks, unused), settle();
    bool ok = true;
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 3; ++k) {
            int which = (i + k) % 3;
            ok = (which == 0   ? run_app(desk, bundle, report, marks, 0, app)
                  : which == 1 ? run_app(desk, bundle, report, marks, kLateMs, late)
                               : run_bare(desk, server_js, page, page_file, report, marks, bare)) &&
                 ok;
            settle();
        }
    }

    std::printf("local server hand-over (%d runs each, interleaved)%s\n", runs,
                had_ca ? (keep_ca ? "; NODE_EXTRA_CA_CERTS kept" : "; NODE_EXTRA_CA_CERTS cleared") : "");
    std::printf("application (bundle, local server bench/sidecar-nav/server.js):\n");
    print(app, {"exec to page loaded (page's report)", "exec to load-finished (WebKit)", "exec to start page load_uri",
                "exec to start page load-finished", "exec to server process started",
                "  server process started to its script running", "exec to server script running",
                "exec to ready line", "ready line to navigation request at the server",
                "  ready line to navigation handed to WebKit", "  navigation handed over to request at the server",
                "navigation request to page loaded"});
    std::printf("application, ready line held back %d ms (start page loaded long before):\n", kLateMs);
    print(late, {"ready line to navigation request at the server", "  ready line to navigation handed to WebKit",
                 "  navigation handed over to request at the server", "navigation request to page loaded"});
    std::printf("bare:\n");
    print(bare, {"node: exec to ready line", "webkit: exec to page loaded (page's report)",
                 "webkit: exec to load-finished (WebKit)", "webkit: exec to start page load-finished",
                 "webkit: load_uri to navigation request at the server",
                 "webkit: one navigation (load_uri to page loaded)"});
    auto med = [](Series& s, const char* k) { return bench::median(s[k]); };
    double a = med(app, "exec to page loaded (page's report)");
    double b = med(bare, "webkit: exec to page loaded (page's report)");
    if (a > 0 && b > 0)
        std::printf("ratio application / bare WebKit start plus one navigation (medians): %.3f   (aim: at most 1.05)\n",
                    a / b);
    std::printf("ready line to navigation handed to WebKit (median): %.3f ms   (aim: at most 10 ms)\n",
                med(app, "  ready line to navigation handed to WebKit"));
    std::printf("ready line to navigation request at the server (medians): %.3f ms, with the ready line held back "
                "%.3f ms\n",
                med(app, "ready line to navigation request at the server"),
                med(late, "ready line to navigation request at the server"));
    return ok ? 0 : 1;
}
