// Start-up cost of the local server, measured the way the application starts
// it: from the call of the start (lookup, port probe, exec) to the ready
// signal, for the bundled web app's server; beside a bare Node.js process
// start (exec to exit of an empty script) as the floor.
//
// Usage: sidecar_start_bench [runs]   (prints median and spread in ms)
#include "shell/process/child.h"
#include "sidecar/output_readers.h"
#include "sidecar/sidecar_start.h"
#include "sidecar/node_lookup.h"

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace qv::sidecar;

using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

static void report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-44s median %7.1f ms   min %7.1f   max %7.1f   (n=%zu)\n", what, v[v.size() / 2], v.front(),
                v.back(), v.size());
}

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    auto node = locate_node();
    if (!node.ok()) {
        std::fprintf(stderr, "%s\n", node.error().c_str());
        return 1;
    }
    char tmpl[] = "/tmp/qv-sidecar-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    if (std::system(("bash " QV_SOURCE_DIR "/resources-src/web/build.sh " + dir + "/web >/dev/null").c_str()) != 0)
        return 1;

    std::vector<double> bare, start;
    for (int i = 0; i < runs; ++i) {
        shell::Command cmd;
        cmd.program = *node;
        cmd.args = {"-e", ""};
        auto t0 = Clock::now();
        auto c = shell::spawn_process(cmd);
        if (!c.ok()) return 1;
        (void)c->wait();
        bare.push_back(ms(Clock::now() - t0));

        std::optional<shell::Child> server;
        t0 = Clock::now();
        auto url = boost::asio::co_spawn(
                       shell::task_executor(),
                       [&]() -> shell::Task<bool> {
                           SidecarRegistrar keep = [&](shell::Child ch, uint16_t) { server.emplace(std::move(ch)); };
                           auto r = co_await spawn_sidecar_with(dir + "/web/server.js", std::move(keep));
                           co_return r.ok();
                       }(),
                       boost::asio::use_future)
                       .get();
        auto t1 = Clock::now();
        if (!url) return 1;
        start.push_back(ms(t1 - t0));
        server.reset();  // killed with its handle
    }
    report("bare node start (exec to exit, empty script)", bare);
    report("sidecar start (call to ready signal)", start);
    std::system(("rm -rf '" + dir + "'").c_str());
}
