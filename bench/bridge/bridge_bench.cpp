// Page-to-command-to-page round trip of a command that answers at once
// ("plugin:app|name"), in the real application's main window, beside a bare
// WebKitGTK script-message round trip (bare_bridge), in the same desktop.
//
// Method: the same page (bench/bridge/server.js, served by Node.js on
// loopback; in the application it is the bundle's local server, so the call
// passes the real grant check for the main window's local page) makes K
// calls in a row, each awaiting the last, per round. Around each round it
// fetches /mark twice before and once after; the server timestamps each
// arrival with the monotonic clock. One call is
//   ((c - b) - (b - a)) / K
// where b - a is one fetch round trip with nothing between, so the fetches'
// own cost drops out. The page's performance.now() over the same K calls is
// printed beside it as a check.
//
// Usage: bridge_bench [launches] [K] [rounds]   (defaults 3, 2000, 5)
#include "bench_rig.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Sample {
    std::vector<double> native_us, page_us;
};

bool collect(const std::string& report, int k, int rounds, const char* who, Sample& out) {
    auto done = bench::wait_mark(report, [](const bench::Mark& m) { return m.event == "report"; }, 180s);
    if (!done) {
        std::fprintf(stderr, "%s: no report from the page\n", who);
        return false;
    }
    auto j = shell::Json::parse(done->detail, nullptr, false);
    if (j.is_discarded() || j.contains("error") || j.value("value", "") != "Quorvale") {
        std::fprintf(stderr, "%s: the page reported %s\n", who, done->detail.c_str());
        return false;
    }
    auto marks = bench::read_marks(report);
    for (int r = 0; r < rounds; ++r) {
        std::string n = std::to_string(r);
        auto a = bench::find_mark(marks, "mark", std::string(1, 'a').append(n));
        auto b = bench::find_mark(marks, "mark", std::string(1, 'b').append(n));
        auto c = bench::find_mark(marks, "mark", std::string(1, 'c').append(n));
        if (!a || !b || !c) return false;
        double loop_ms = bench::ms_between(b->ns, c->ns) - bench::ms_between(a->ns, b->ns);
        out.native_us.push_back(loop_ms * 1000.0 / k);
    }
    for (auto& v : j["perf"]) out.page_us.push_back(v.get<double>() * 1000.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int launches = argc > 1 ? std::atoi(argv[1]) : 3;
    int k = argc > 2 ? std::atoi(argv[2]) : 2000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

    e2e::Desktop desk;
    e2e::Bundle bundle;
    std::string script = e2e::read_file(QV_BRIDGE_SERVER_JS);
    bundle.add_resource("web/server.js", script);
    std::string server_js = desk.dir("bare-server/server.js");
    e2e::write_file(server_js, script);
    std::string report = desk.dir("report.txt");

    e2e::Environment env;
    env.set("QV_BENCH_REPORT", report);
    env.set("QV_BENCH_K", std::to_string(k));
    env.set("QV_BENCH_ROUNDS", std::to_string(rounds));

    Sample app, bare;
    auto run_app = [&] {
        std::remove(report.c_str());
        auto proc = bench::launch(desk, bundle.exe(), {}, env);
        return collect(report, k, rounds, "application", app);
    };
    auto run_bare = [&] {
        std::remove(report.c_str());
        auto server = bench::start_server(desk, server_js, env);
        std::vector<std::string> args{"http://127.0.0.1:" + std::to_string(server.port) + "/"};
        auto proc = bench::launch(desk, QV_BARE_BRIDGE, args, {});
        return collect(report, k, rounds, "bare", bare);
    };
    bool ok = true;
    for (int i = 0; i < launches; ++i) {
        // Each order in turn, so no variant always follows the same one.
        if (i % 2 == 0) ok = run_app() && run_bare() && ok;
        else ok = run_bare() && run_app() && ok;
        // The bus drops the ended instance's name; WebKit's helpers go.
        std::this_thread::sleep_for(300ms);
    }

    std::printf("page call round trip, K=%d calls per round, %d rounds per launch, %d launches each\n", k, rounds,
                launches);
    bench::print_row("application: qvShell.invoke(\"plugin:app|name\")", app.native_us, "us");
    bench::print_row("  (page's performance.now over the same calls)", app.page_us, "us");
    bench::print_row("bare WebKitGTK: script message with reply", bare.native_us, "us");
    bench::print_row("  (page's performance.now over the same calls)", bare.page_us, "us");
    if (!app.native_us.empty() && !bare.native_us.empty())
        std::printf("ratio application / bare (medians): %.3f   (aim: at most 0.50)\n",
                    bench::median(app.native_us) / bench::median(bare.native_us));
    return ok ? 0 : 1;
}
