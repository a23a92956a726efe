// What the start-up, bridge and local-server benchmarks share: the load-marks
// file the preloaded library writes, the start page as the application
// serves it, and medians. The desktop (Xvfb, session bus, fresh HOME), the
// bundle and the running application come from the end-to-end harness.
// Any one thread.
#pragma once

#include "harness.h"
#include "shell/process/line_reader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock of steady_clock, of the load
// marks and of Node.js's process.hrtime.
int64_t now_ns();
inline double ms_between(int64_t from_ns, int64_t to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

// One line of a marks file: "<event> <ns> <detail>".
struct Mark {
    std::string event;
    int64_t ns = 0;
    std::string detail;
};
std::vector<Mark> read_marks(const std::string& path);
// Waits until a mark for which `pred` holds is in the file; gives it.
std::optional<Mark> wait_mark(const std::string& path, const std::function<bool(const Mark&)>& pred,
                              std::chrono::milliseconds limit);
// The first mark with this event whose detail starts with `prefix`.
std::optional<Mark> find_mark(const std::vector<Mark>& marks, const std::string& event,
                              const std::string& detail_prefix = "");

// The environment that runs a program with the load-marks library preloaded.
e2e::Environment marks_env(const std::string& marks_path);

// A program started in a desktop, killed (SIGKILL) and reaped when dropped.
// Its output goes nowhere unless QV_BENCH_VERBOSE is set.
struct Launched {
    shell::Child child;
    int64_t exec_ns = 0;  // just before the spawn
};
Launched launch(const e2e::Desktop& desk, const std::string& program, const std::vector<std::string>& args,
                const e2e::Environment& extra);

// A Node.js web-app server started by the benchmark itself (PORT=0), once it
// has printed its "Local: http://127.0.0.1:PORT" line.
struct Server {
    Launched proc;
    std::unique_ptr<shell::LineReader> out;  // kept open: the server may write more
    int port = 0;
    std::vector<std::string> lines;  // standard output up to the address line
};
Server start_server(const e2e::Desktop& desk, const std::string& script, const e2e::Environment& extra);

// The start page as the application serves it (body, content type, policy).
struct StartPage {
    std::string body, content_type, csp;
};
StartPage start_page();

// Median of a sample, and one printed row: median, min, max, n.
double median(std::vector<double> v);
void print_row(const std::string& what, const std::vector<double>& v, const char* unit = "ms");

}  // namespace bench
