// What update calls that wait on an update host which takes the request and
// never answers cost the process, and how fast a page command that runs on
// the command pool (set_active_project) answers meanwhile, beside the same
// with no update call pending.
//
//   build/bench/update-pool/update_pool_bench [launches] [calls] [pending]
//   (defaults 3, 100, 300)
//
// Per launch: the installed test host with a page on 127.0.0.1; 5 rounds of
// `calls` set_active_project calls one after another, timed by the page's
// clock, first with nothing pending, then with `pending`
// check_and_apply_update calls waiting on the host (all of them handed to the
// application first: a later call has answered). Before each timing: the
// process's threads, open descriptors and resident memory. Prints each
// launch's figures, then the median of each over the launches and the
// answer's ratio (goal: about 1).
#include "harness.h"
#include "page_driver.h"
#include "tls_server.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A process's threads, open descriptors and resident memory (KiB).
struct Held {
    double threads = 0, descriptors = 0, rss_kib = 0;
};
Held held_by(int pid) {
    Held h;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) h.threads = std::atof(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) h.rss_kib = std::atof(line.c_str() + 6);
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++h.descriptors;
    return h;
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
    const int pending = argc > 3 ? std::max(0, std::atoi(argv[3])) : 300;
    TempDir dir("qv-update-pool-bench");
    const qv_test::TestCa ca = qv_test::make_test_ca(dir.path(), {kHost});

    std::vector<double> idle_ms, busy_ms, idle_threads, busy_threads, idle_fds, busy_fds, idle_rss, busy_rss;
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
        const Held idle_held = held_by(app.pid());
        std::vector<double> idle = timed(page, project, calls, 5);

        for (int i = 0; i < pending; ++i) page.send("check_and_apply_update");
        // The page hands its calls over in order: once this one has answered,
        // every update call has reached the application.
        auto after_them = page.answer(page.send("plugin:app|version"), 60s);
        if (!after_them || (*after_them)["ok"] != true) {
            std::fprintf(stderr, "the calls were not handed over: %s\n", page.reports().c_str());
            return 1;
        }
        for (auto until = Clock::now() + 20s; pending > 0 && feed_requests(host) < 1 && Clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        const Held busy_held = held_by(app.pid());
        const int requests = feed_requests(host);
        std::vector<double> busy = timed(page, project, calls, 5);
        std::printf("launch %d, none pending: %.0f threads, %.0f descriptors, %.1f MB resident; "
                    "set_active_project median %.3f ms\n",
                    launch + 1, idle_held.threads, idle_held.descriptors, idle_held.rss_kib / 1024, median(idle));
        std::printf("launch %d, %d pending (%d feed requests seen): %.0f threads, %.0f descriptors, %.1f MB resident; "
                    "set_active_project median %.3f ms\n",
                    launch + 1, pending, requests, busy_held.threads, busy_held.descriptors, busy_held.rss_kib / 1024,
                    median(busy));
        idle_ms.push_back(median(idle));
        busy_ms.push_back(median(busy));
        idle_threads.push_back(idle_held.threads);
        busy_threads.push_back(busy_held.threads);
        idle_fds.push_back(idle_held.descriptors);
        busy_fds.push_back(busy_held.descriptors);
        idle_rss.push_back(idle_held.rss_kib / 1024);
        busy_rss.push_back(busy_held.rss_kib / 1024);
    }
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char buf[96];
        std::snprintf(buf, sizeof buf, "min %.3f, median %.3f, max %.3f", v.front(), median(v), v.back());
        return std::string(buf);
    };
    std::printf("over %d launches (none pending | %d pending):\n", launches, pending);
    std::printf("  threads:            %s | %s\n", spread(idle_threads).c_str(), spread(busy_threads).c_str());
    std::printf("  descriptors:        %s | %s\n", spread(idle_fds).c_str(), spread(busy_fds).c_str());
    std::printf("  resident MB:        %s | %s\n", spread(idle_rss).c_str(), spread(busy_rss).c_str());
    std::printf("  set_active_project: %s | %s ms\n", spread(idle_ms).c_str(), spread(busy_ms).c_str());
    const double a = median(idle_ms), b = median(busy_ms);
    std::printf("set_active_project median ratio, %d pending to none: %.2f\n", pending, a > 0 ? b / a : 0.0);
    return 0;
}
