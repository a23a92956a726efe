// How fast a page command that runs on the command pool (set_active_project)
// answers while update calls wait on an update host that takes the request
// and never answers, beside the same with no update call pending.
//
//   build/bench/update-pool/update_pool_bench [launches] [calls] [pending]
//   (defaults 3, 100, 16)
//
// Per launch: the installed test host with a page on 127.0.0.1; 5 rounds of
// `calls` set_active_project calls one after another, timed by the page's clock,
// first with nothing pending, then with `pending` check_and_apply_update
// calls waiting on the host (all of them seen by the host first). Prints the
// median of each and their ratio (goal: about 1).
#include "harness.h"
#include "page_driver.h"
#include "tls_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string kHost = "updates.quorvale.example";
const std::string kFeed = "/desktop-latest/latest.json";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int feed_requests(const qv_test::TlsServer& host) {
    int n = 0;
    for (const auto& r : host.requests()) n += r.url == kFeed;
    return n;
}

// Milliseconds per call over `rounds` rounds of `calls` calls in a row, one
// figure per round; empty when the page did not answer.
std::vector<double> timed(PageDriver& page, const std::string& project, int calls, int rounds) {
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        auto a = page.answer(page.send("qv-test:time", shell::Json{{"cmd", "set_active_project"},
                                                                 {"args", {{"path", project}}},
                                                                 {"count", calls}}),
                             120s);
        if (!a || (*a)["ok"] != true) {
            std::fprintf(stderr, "no timing: %s\n", a ? a->dump().c_str() : page.reports().c_str());
            return {};
        }
        out.push_back((*a)["value"].get<double>() / calls);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    const int pending = argc > 3 ? std::max(0, std::atoi(argv[3])) : 16;
    TempDir dir("qv-update-pool-bench");
    const qv_test::TestCa ca = qv_test::make_test_ca(dir.path(), {kHost});

    std::vector<double> idle_all, busy_all;
    for (int launch = 0; launch < launches; ++launch) {
        Desktop desk;
        qv_test::TlsServer host(ca);
        host.route(kFeed, {{"hang", true}});
        const std::string exe = install_bundle(desk, test_host_binary());
        if (exe.empty()) {
            std::fprintf(stderr, "scripts/install-bundle failed\n");
            return 1;
        }
        PageDriver page(desk);
        Environment env = page.app_env();
        env.set("QV_TEST_CA", ca.ca_pem);
        env.set("QV_TEST_CONNECT_TO", kHost + ":443=127.0.0.1:" + std::to_string(host.port()));
        env.set("QUORVALE_NODE_PATH", "/usr/bin/node");
        App app(desk, exe, env);
        if (!page.wait_loaded()) {
            std::fprintf(stderr, "the page did not load: %s\n", app.stderr_text().c_str());
            return 1;
        }
        const std::string project = desk.home() + "/project";
        fs::create_directories(project);
        (void)timed(page, project, 5, 1);  // warm-up
        std::vector<double> idle = timed(page, project, calls, 5);

        for (int i = 0; i < pending; ++i) page.send("check_and_apply_update");
        for (auto until = Clock::now() + 20s; feed_requests(host) < pending && Clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        const int waiting = feed_requests(host);
        std::vector<double> busy = timed(page, project, calls, 5);
        std::printf("launch %d: 5 x %d calls, idle median %.3f ms; %d update calls waiting on the host, median %.3f ms\n",
                    launch + 1, calls, median(idle), waiting, median(busy));
        idle_all.insert(idle_all.end(), idle.begin(), idle.end());
        busy_all.insert(busy_all.end(), busy.begin(), busy.end());
    }
    const double a = median(idle_all), b = median(busy_all);
    std::printf("set_active_project median: %.3f ms with none pending, %.3f ms with %d pending; ratio %.2f\n", a, b,
                pending, a > 0 ? b / a : 0.0);
    return 0;
}
