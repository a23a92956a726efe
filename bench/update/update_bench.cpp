// Check, download and install of a 50 MB release from a loopback TLS host,
// beside the same work done by the command-line tools in one run: curl
// (manifest, archive, signature), `minisign -V` and `tar -xzf`.
//
//   build/bench/update/update_bench [runs] [calls]
//
// Prints the median wall time of each, their ratio (goal: at most 1.2), and
// the peak memory the updater's run adds to this process (VmHWM after the
// run minus the resident size before it; goal: at most 1.5 x the archive).
// Then the same peak for `calls` update calls at once (default 8), which share
// the feed request and the download: the goal holds for the process, not per
// call. The requests the host saw are printed beside it.
#include "fixtures.h"
#include "tls_server.h"

#include "shell/http/http_client.h"
#include "shell/update/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace ut = qv_update_test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kHost = "updates.quorvale.example";

long status_kib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Resets VmHWM to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void random_file(const std::string& path, size_t size, std::mt19937_64& rng) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        std::memcpy(&bytes[i], &v, 8);
    }
    ut::write_file(path, bytes, 0755);
}

void fresh_installed(const std::string& app) {
    fs::remove_all(app);
    fs::create_directories(app + "/Contents/MacOS");
    ut::write_file(app + "/Contents/MacOS/quorvale", "0.1.297", 0755);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    qv_test::ScratchDir dir("qv-update-bench");
    auto ca = qv_test::make_test_ca(dir.path(), {kHost});
    auto key = ut::make_key_pair(dir.path(), "bench");

    // The release: a bundle of 50 MB of incompressible content.
    std::mt19937_64 rng(298);
    const std::string src = dir / "src/Quorvale.app";
    fs::create_directories(src + "/Contents/MacOS");
    fs::create_directories(src + "/Contents/Resources/resources");
    random_file(src + "/Contents/MacOS/quorvale", 20u << 20, rng);
    for (int i = 0; i < 3; ++i) random_file(src + "/Contents/Resources/resources/data" + std::to_string(i) + ".bin", 10u << 20, rng);
    const std::string site = dir / "site/desktop-latest";
    fs::create_directories(site);
    const std::string archive = site + "/Quorvale.app.tar.gz";
    if (ut::run("tar -C " + ut::shell_quote(dir / "src") + " -czf " + ut::shell_quote(archive) + " Quorvale.app").status != 0 ||
        ut::run("minisign -S -s " + ut::shell_quote(key.sec_path) + " -m " + ut::shell_quote(archive) + " -x " +
                ut::shell_quote(archive + ".minisig") + " </dev/null").status != 0) {
        std::fprintf(stderr, "could not make the release\n");
        return 1;
    }
    const uint64_t archive_size = fs::file_size(archive);
    const std::string url = "https://" + kHost + "/desktop-latest/";
    nlohmann::json manifest = {{"version", "0.1.298"},
                               {"platforms", {{"darwin-x86_64-app", {{"url", url + "Quorvale.app.tar.gz"},
                                                                     {"signature", ut::base64(ut::read_file(archive + ".minisig"))}}}}}};
    ut::write_file(site + "/latest.json", manifest.dump());

    qv_test::TlsServer host(ca);
    for (const char* f : {"latest.json", "Quorvale.app.tar.gz", "Quorvale.app.tar.gz.minisig"})
        host.route(std::string("/desktop-latest/") + f, {{"file", site + "/" + f}});
    shell::http::trust_extra_ca_for_tests(ca.ca_pem);
    shell::http::connect_to_for_tests(kHost, 443, "127.0.0.1", host.port());

    const std::string app = dir / "installed/Quorvale.app";
    shell::update::UpdaterInputs inputs;
    inputs.settings = {{"endpoints", {url + "latest.json"}}, {"pubkey", key.setting()}};
    inputs.version = "0.1.297";
    inputs.executable = app + "/Contents/MacOS/quorvale";

    auto ours = [&](long* peak_added_kib) {
        fresh_installed(app);
        reset_peak();
        const long before = status_kib("VmRSS:");
        auto t0 = Clock::now();
        auto r = shell::update::check_and_install(inputs);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (peak_added_kib) *peak_added_kib = status_kib("VmHWM:") - before;
        if (!r || r->status != shell::update::UpdateResult::Status::Installed) {
            std::fprintf(stderr, "updater run failed: %s\n", r ? "no update" : r.error().c_str());
            std::exit(1);
        }
        return s;
    };
    const std::string tools_dir = dir / "tools";
    const std::string tools_cmd =
        "set -e; d=" + ut::shell_quote(tools_dir) + "; rm -rf \"$d\"; mkdir -p \"$d/x\"; cd \"$d\"; " +
        "curl -sfS --cacert " + ut::shell_quote(ca.ca_pem) + " --connect-to " + kHost + ":443:127.0.0.1:" +
        std::to_string(host.port()) + " " + url + "latest.json -o latest.json " + url + "Quorvale.app.tar.gz -o a.tgz " +
        url + "Quorvale.app.tar.gz.minisig -o a.tgz.minisig; " + "minisign -V -q -p " + ut::shell_quote(key.pub_path) +
        " -m a.tgz -x a.tgz.minisig; tar -xzf a.tgz -C x";
    auto tools = [&] {
        auto t0 = Clock::now();
        auto r = ut::run(tools_cmd);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (r.status != 0) {
            std::fprintf(stderr, "tools run failed: %s\n", r.output.c_str());
            std::exit(1);
        }
        return s;
    };

    ours(nullptr);  // warm the page cache and the server
    tools();
    std::vector<double> a, b;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        long p = 0;
        a.push_back(ours(&p));
        peak = std::max(peak, p);
        b.push_back(tools());
    }
    // Many calls at once, each on a thread of the benchmark's (the calls
    // themselves hold none while they wait).
    long peak_many = 0;
    size_t archive_requests = 0;
    for (int i = 0; i < runs; ++i) {
        fresh_installed(app);
        host.clear_log();
        reset_peak();
        const long before = status_kib("VmRSS:");
        std::vector<std::future<shell::Result<shell::update::UpdateResult>>> all;
        for (int c = 0; c < calls; ++c)
            all.push_back(std::async(std::launch::async, [&] { return shell::update::check_and_install(inputs); }));
        for (auto& f : all) {
            auto r = f.get();
            if (!r || r->status != shell::update::UpdateResult::Status::Installed) {
                std::fprintf(stderr, "updater run failed: %s\n", r ? "no update" : r.error().c_str());
                return 1;
            }
        }
        peak_many = std::max(peak_many, status_kib("VmHWM:") - before);
        for (const auto& req : host.requests()) archive_requests += req.url == "/desktop-latest/Quorvale.app.tar.gz";
    }
    const double ma = median(a), mb = median(b);
    const double peak_ratio = double(peak) * 1024 / double(archive_size);
    std::printf("archive: %.1f MB, %d runs\n", archive_size / 1e6, runs);
    std::printf("updater (check + download + verify + install): median %.3f s\n", ma);
    std::printf("tools (curl + minisign -V + tar -xzf):          median %.3f s\n", mb);
    std::printf("ratio: %.3f (goal <= 1.2) %s\n", ma / mb, ma / mb <= 1.2 ? "met" : "NOT met");
    std::printf("peak memory added: %.1f MB = %.2f x the archive (goal <= 1.5) %s\n", peak / 1024.0, peak_ratio,
                peak_ratio <= 1.5 ? "met" : "NOT met");
    const double many_ratio = double(peak_many) * 1024 / double(archive_size);
    std::printf("%d calls at once, %d times: %zu downloads in all; peak memory added: %.1f MB = %.2f x the archive "
                "(goal <= 1.5) %s\n",
                calls, runs, archive_requests, peak_many / 1024.0, many_ratio, many_ratio <= 1.5 ? "met" : "NOT met");
    return 0;
}
