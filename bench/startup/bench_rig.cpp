/*
 * Shared helpers for the benchmarks. They read and poll the marks file the preloaded library
 * appends to, and spawn measured programs and a Node.js server in the end-to-end desktop's
 * environment. They also fetch the start page from the application's embedded assets and summarise
 * samples. Every timestamp here comes from CLOCK_MONOTONIC, so exec times taken in this process
 * line up with the marks. A typical run calls marks_env and launch, then wait_mark for the final
 * event, then read_marks and find_mark for the marks in between.
 */
#include "bench_rig.h"

#include "main/build_app_context.h"
#include "main/embedded_assets.h"
#include "shell/assets/page_server.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qv::app;

namespace bench {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 2 s and 500 ns give 2000000500.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::vector<Mark> read_marks(const std::string& path) {
    std::vector<Mark> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream is(line);
        Mark m;
        // A line without an event and a parsable number is skipped. The rest of the line, with
        // leading whitespace dropped, becomes the detail, which is empty when nothing follows the
        // number.
        if (!(is >> m.event >> m.ns)) continue;
        std::getline(is >> std::ws, m.detail);
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<Mark> wait_mark(const std::string& path, const std::function<bool(const Mark&)>& pred,
                              std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The file is reread from the start on every pass, so a mark already in it from an earlier
        // run also matches; callers must remove the file before launching.
        for (auto& m : read_marks(path))
            if (pred(m)) return m;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // The time that counts is inside the mark; polling only has to end the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<Mark> find_mark(const std::vector<Mark>& marks, const std::string& event,
                              const std::string& detail_prefix) {
    for (auto& m : marks)
        if (m.event == event && m.detail.rfind(detail_prefix, 0) == 0) return m;
    return std::nullopt;
}

e2e::Environment marks_env(const std::string& marks_path) {
    e2e::Environment e;
    e.set("LD_PRELOAD", QV_LOAD_MARKS_LIBRARY);
    e.set("QV_BENCH_MARKS", marks_path);
    return e;
}

Launched launch(const e2e::Desktop& desk, const std::string& program, const std::vector<std::string>& args,
                const e2e::Environment& extra) {
    shell::Command c;
    c.program = program;
    c.args = args;
    c.env = desk.env().vars;
    // An extra variable replaces a same-named one from the desktop, otherwise it is appended. For
    // example, marks_env's LD_PRELOAD overrides the desktop's.
    for (auto& [k, v] : extra.vars) {
        bool found = false;
        for (auto& e : c.env)
            if (e.first == k) e.second = v, found = true;
        if (!found) c.env.emplace_back(k, v);
    }
    bool verbose = std::getenv("QV_BENCH_VERBOSE") != nullptr;
    c.out = verbose ? shell::Stdio::Inherit : shell::Stdio::Null;
    c.err = verbose ? shell::Stdio::Inherit : shell::Stdio::Null;
    Launched l;
    // Taken just before the spawn, so the figures include process creation.
    l.exec_ns = now_ns();
    auto ch = shell::spawn_process(c);
    if (!ch) throw std::runtime_error("cannot start " + program + ": " + ch.error());
    l.child = std::move(*ch);
    return l;
}

Server start_server(const e2e::Desktop& desk, const std::string& script, const e2e::Environment& extra) {
    shell::Command c;
    c.program = "/usr/bin/node";
    c.args = {script};
    c.env = desk.env().vars;
    // PORT=0 lets the server pick a free port, which it then prints.
    c.env.emplace_back("PORT", "0");
    c.env.emplace_back("HOSTNAME", "127.0.0.1");
    for (auto& kv : extra.vars) c.env.push_back(kv);
    c.out = shell::Stdio::Piped;
    c.err = std::getenv("QV_BENCH_VERBOSE") ? shell::Stdio::Inherit : shell::Stdio::Null;
    Server s;
    s.proc.exec_ns = now_ns();
    auto ch = shell::spawn_process(c);
    if (!ch) throw std::runtime_error("cannot start node: " + ch.error());
    s.proc.child = std::move(*ch);
    s.out = std::make_unique<shell::LineReader>(std::move(*s.proc.child.take_stdout()));
    std::string line;
    // Standard output is read line by line until the address line. If the stream ends first, the
    // loop exits and the throw below runs.
    while (s.out->next(line) == shell::ReadStatus::Line) {
        s.lines.push_back(line);
        auto at = line.find("http://127.0.0.1:");
        if (line.find("Local:") != std::string::npos && at != std::string::npos) {
            s.port = std::atoi(line.c_str() + at + 17);
            return s;
        }
    }
    throw std::runtime_error("the server " + script + " ended before giving its address");
}

StartPage start_page() {
    auto ctx = build_app_context(embedded_assets());
    if (!ctx) throw std::runtime_error("application context: " + ctx.error());
    // Served in this process from the embedded assets, so the bare program can be given the same
    // bytes, content type and policy.
    shell::PageResponse r = shell::serve_embedded(*ctx, "/index.html");
    StartPage p{r.body, r.content_type, {}};
    for (auto& [k, v] : r.headers)
        if (k == "Content-Security-Policy") p.csp = v;
    return p;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // An even count averages the middle two: {1, 3, 5, 9} gives (3 + 5) / 2 = 4.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_row(const std::string& what, const std::vector<double>& v, const char* unit) {
    if (v.empty()) {
        std::printf("%-52s (no sample)\n", what.c_str());
        return;
    }
    // minmax_element needs a non-empty range, which the check above guarantees.
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-52s median %8.3f %s   min %8.3f   max %8.3f   (n=%zu)\n", what.c_str(), median(v), unit, *lo, *hi,
                v.size());
}

}  // namespace bench
