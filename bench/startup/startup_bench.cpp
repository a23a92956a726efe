// Start-up: from exec to the start page's load-finished, for the real binary
// in a bundle and for a bare WebKitGTK program loading the same page from a
// custom scheme, in the same desktop, runs interleaved.
//
// How load-finished is seen: both programs run with the load-marks library
// preloaded; it connects to the web view's load-changed signal when the view
// first loads a URI and writes the monotonic time of each load event. Neither
// program carries measuring code. The figure is exec (just before the spawn)
// to WEBKIT_LOAD_FINISHED of the page (qvapp://localhost/index.html for the
// application, qvbare://localhost/index.html for the bare program) in the UI
// process: the document and its subresources are loaded; the first paint may
// come a frame later.
//
// The bundle's local server is a script that never reports ready, so the
// main window stays on the start page (the real server would navigate away,
// sometimes before the start page finishes, and there would be nothing to
// time).
//
// Usage: startup_bench [runs]   (default 10; one unmeasured warm-up of each first)
#include "bench_rig.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Run {
    double total = 0;           // exec to load-finished
    double to_preload = 0;      // exec to the end of dynamic loading
    double to_load_uri = 0;     // exec to the first load_uri call
    double uri_to_commit = 0;   // load_uri to load-committed
    double commit_to_finish = 0;
};

std::optional<Run> one_run(const e2e::Desktop& desk, const std::string& program, const std::vector<std::string>& args,
                           const std::string& page_prefix, const std::string& marks) {
    std::remove(marks.c_str());
    auto proc = bench::launch(desk, program, args, bench::marks_env(marks));
    auto done = bench::wait_mark(
        marks, [&](const bench::Mark& m) { return m.event == "finished" && m.detail.rfind(page_prefix, 0) == 0; }, 30s);
    if (!done) {
        std::fprintf(stderr, "no load-finished of %s from %s\n", page_prefix.c_str(), program.c_str());
        return std::nullopt;
    }
    auto all = bench::read_marks(marks);
    auto pre = bench::find_mark(all, "preload");
    auto uri = bench::find_mark(all, "load_uri", page_prefix);
    auto com = bench::find_mark(all, "committed", page_prefix);
    Run r;
    r.total = bench::ms_between(proc.exec_ns, done->ns);
    if (pre) r.to_preload = bench::ms_between(proc.exec_ns, pre->ns);
    if (uri) r.to_load_uri = bench::ms_between(proc.exec_ns, uri->ns);
    if (uri && com) r.uri_to_commit = bench::ms_between(uri->ns, com->ns);
    if (com) r.commit_to_finish = bench::ms_between(com->ns, done->ns);
    return r;
    // `proc` is killed and reaped here.
}

void print_runs(const std::string& name, const std::vector<Run>& runs) {
    std::vector<double> total, pre, uri, commit, finish;
    for (auto& r : runs) {
        total.push_back(r.total);
        pre.push_back(r.to_preload);
        uri.push_back(r.to_load_uri);
        commit.push_back(r.uri_to_commit);
        finish.push_back(r.commit_to_finish);
    }
    bench::print_row(name + ": exec to load-finished", total);
    std::printf("    each run:");
    for (double t : total) std::printf(" %.0f", t);
    std::printf("\n");
    bench::print_row("  exec to libraries loaded", pre);
    bench::print_row("  exec to load_uri", uri);
    bench::print_row("  load_uri to committed", commit);
    bench::print_row("  committed to finished", finish);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    e2e::Desktop desk;
    e2e::Bundle bundle;
    // A local server that starts and never reports ready.
    bundle.add_resource("web/server.js", "setInterval(() => {}, 1 << 30);\n");

    bench::StartPage page = bench::start_page();
    std::string page_file = desk.dir("start-page.html");
    e2e::write_file(page_file, page.body);
    std::vector<std::string> bare_args{page_file, page.content_type, page.csp};
    std::string marks = desk.dir("marks.txt");

    auto app = [&] { return one_run(desk, bundle.exe(), {}, "qvapp://localhost/", marks); };
    auto bare = [&] { return one_run(desk, QV_BARE_WEBKIT, bare_args, "qvbare://localhost/", marks); };
    // Gives the bus time to drop the ended instance's name and WebKit's helpers time to go.
    auto settle = [] { std::this_thread::sleep_for(300ms); };

    (void)app(), settle();
    (void)bare(), settle();
    std::vector<Run> app_runs, bare_runs;
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            bool do_app = (i + k) % 2 == 0;
            auto r = do_app ? app() : bare();
            settle();
            if (r) (do_app ? app_runs : bare_runs).push_back(*r);
        }
    }

    std::printf("start-up, exec to the start page's load-finished (%d runs each, interleaved)\n", runs);
    print_runs("application (bundle)", app_runs);
    print_runs("bare WebKitGTK", bare_runs);
    std::vector<double> a, b;
    for (auto& r : app_runs) a.push_back(r.total);
    for (auto& r : bare_runs) b.push_back(r.total);
    double ratio = bench::median(a) / bench::median(b);
    std::printf("ratio application / bare (medians): %.3f   (aim: at most 1.05)\n", ratio);
    return app_runs.empty() || bare_runs.empty() ? 1 : 0;
}
