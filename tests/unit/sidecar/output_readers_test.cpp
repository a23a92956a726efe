// The output readers on real Node.js children: what they log, when they
// signal readiness, and the failure text built from the log.
#include "sidecar/output_readers.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qv::sidecar;

using namespace sidecar_test;

namespace {

// One scripted child run: the log lines kept, whether the stdout reader sent its readiness signal,
// and the child's wait status.
struct ReaderRun {
    std::vector<std::string> log;
    bool ready = false;
    int status = -1;  // the child's wait status
};

// Runs scripted.js with the steps, reads both streams to their end.
using Steps = std::vector<std::vector<std::string>>;

// The steps reach the fixture as a JSON array in an environment variable, and gap_ms is the pause
// between steps. Both readers run as pool tasks and share one log, so lines from the two pipes
// land in the order they are read. The readiness receiver is checked only after both readers and
// the child have ended; index 0 of its result counts as ready.
ReaderRun run_readers(const Steps& steps_in, int gap_ms = 50) {
    nlohmann::json steps = nlohmann::json::array();
    for (auto& s : steps_in) steps.push_back(s);
    shell::Command cmd;
    cmd.program = "/usr/bin/node";
    cmd.args = {fixture("scripted.js")};
    cmd.env = {{"QV_FIXTURE_STEPS", steps.dump()}, {"QV_FIXTURE_GAP_MS", std::to_string(gap_ms)}};
    cmd.out = shell::Stdio::Piped;
    cmd.err = shell::Stdio::Piped;
    auto child = shell::spawn_process(cmd);
    EXPECT_TRUE(child.ok()) << child.error();
    auto log = std::make_shared<SidecarLog>();
    auto [tx, rx] = SidecarReady::make();
    auto out = boost::asio::co_spawn(shell::task_executor(),
                                     read_sidecar_stdout(std::move(*child->take_stdout()), log, std::move(tx)),
                                     boost::asio::use_future);
    auto err = boost::asio::co_spawn(shell::task_executor(), read_sidecar_stderr(std::move(*child->take_stderr()), log),
                                     boost::asio::use_future);
    // Both readers must finish before the snapshot is taken, so that every line is already in the
    // log.
    out.get();
    err.get();
    auto st = child->wait();
    ReaderRun r;
    r.status = st.ok() ? *st : -1;
    r.log = log->snapshot();
    r.ready = run_task(rx.recv()).index() == 0;
    return r;
}

}  // namespace

TEST(OutputReaders, KeepsTheLast64Lines) {
    Steps steps;
    for (int i = 1; i <= 65; ++i) steps.push_back({"out", "line " + std::to_string(i)});
    auto r = run_readers(steps, 0);
    ASSERT_EQ(r.log.size(), 64u);
    EXPECT_EQ(r.log.front(), "stdout> line 2");
    EXPECT_EQ(r.log.back(), "stdout> line 65");
    EXPECT_FALSE(r.ready);
}

TEST(OutputReaders, InterleavesBothStreamsInArrivalOrder) {
    // Each line gets a prefix naming its pipe, and the trailing carriage return of the last line
    // is stripped before logging.
    auto r = run_readers({{"out", "a"}, {"err", "b"}, {"out", "c"}, {"err", "d\r"}});
    EXPECT_EQ(r.log, (std::vector<std::string>{"stdout> a", "stderr> b", "stdout> c", "stderr> d"}));
}

// The marker on stderr does not count, but the one on stdout does. Lines after it, including a
// second marker, are still logged: five lines in all.
TEST(OutputReaders, ReadyOnStdoutOnlyAndReadingGoesOnAfterIt) {
    auto r = run_readers({{"err", " \u2713 Ready in 5ms"}, {"out", "booting"}, {"out", " \u2713 Ready in 12ms"},
                          {"out", "Ready in 13ms"}, {"out", "after"}});
    EXPECT_TRUE(r.ready);
    EXPECT_EQ(r.log.back(), "stdout> after");
    EXPECT_EQ(r.log.size(), 5u);

    auto on_stderr = run_readers({{"err", " \u2713 Ready in 5ms"}, {"err", "  - Local:  http://127.0.0.1:1"}});
    EXPECT_FALSE(on_stderr.ready);
    EXPECT_EQ(on_stderr.log.size(), 2u);
}

// Bytes that are not UTF-8 on stdout end that reader. Neither the bad line nor anything after it
// on stdout is logged, so the later marker is never seen. Stderr is still read, and the child
// still exits with status 0.
TEST(OutputReaders, NonUtf8LineStopsTheStdoutReaderAndDropsTheSignal) {
    auto r = run_readers({{"out", "one"}, {"outhex", "ff fe"}, {"out", "\u2713 Ready in 1ms"}, {"err", "still read"}});
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.log, (std::vector<std::string>{"stdout> one", "stderr> still read"}));
    EXPECT_EQ(r.status, 0) << "the server must not die on a closed pipe";

    // After readiness only the logging of that stream stops; the server goes on writing.
    auto after = run_readers({{"out", "Ready in 1ms"}, {"outhex", "80"}, {"out", "later"}, {"out", "more"}});
    EXPECT_TRUE(after.ready);
    EXPECT_EQ(after.log, (std::vector<std::string>{"stdout> Ready in 1ms"}));
    EXPECT_EQ(after.status, 0);
}

TEST(ReadyLine, MarkersAndNearMisses) {
    struct Case {
        const char* line;
        bool ready;
    } cases[] = {
        {" \u2713 Ready in 812ms", true},
        {"\u2713 Ready", true},
        {"Ready in 3s", true},
        {"ready - started server on 0.0.0.0:3000, url: http://localhost:3000", true},
        {"  - Local:        http://127.0.0.1:4312", true},
        {"http://127.0.0.1:4312 is Local:", true},
        {"ready in 812ms", false},
        {"Ready", false},
        {"\u2713 ready in 5ms", false},
        {"\u2713Ready", false},
        {"Ready - started server", false},
        {"  - Local:        127.0.0.1:4312", false},
        {"Local: https://127.0.0.1", false},
        {"local: http://127.0.0.1", false},
        {"", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_ready_line(c.line), c.ready) << c.line;
}

// Blank lines separate the reason, the node path and the output. Without lines the text ends in a
// fixed note; otherwise each line follows a heading exactly as logged, markup included, and each
// ends in a newline.
TEST(SidecarError, TextsWithAndWithoutOutput) {
    SidecarLog empty;
    EXPECT_EQ(build_sidecar_error("Sidecar exited before reporting ready.", "/usr/bin/node", empty),
              "Sidecar exited before reporting ready.\n\nNode binary: /usr/bin/node\n\n"
              "(No output captured from sidecar.)");
    SidecarLog log;
    log.append("stdout> hello");
    log.append("stderr> <b>boom</b>");
    EXPECT_EQ(build_sidecar_error("Sidecar didn't report ready within 30s.", "/opt/n ode", log),
              "Sidecar didn't report ready within 30s.\n\nNode binary: /opt/n ode\n\n"
              "Last lines from sidecar:\nstdout> hello\nstderr> <b>boom</b>\n");
}

// A throw while the log's mutex is held marks the log poisoned through the guard. After that,
// appends are dropped and the snapshot is empty, even of lines added earlier, so the error text
// falls back to the no-output note.
TEST(SidecarError, FailedLogHolderGivesAnEmptyCopyAndNoEntries) {
    SidecarLog log;
    log.append("stdout> kept");
    try {
        std::lock_guard lk(log.mutex);
        PoisonOnThrow guard(log.poisoned);
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    log.append("stdout> skipped");
    EXPECT_TRUE(log.snapshot().empty());
    EXPECT_EQ(build_sidecar_error("R", "n", log), "R\n\nNode binary: n\n\n(No output captured from sidecar.)");
}

// Two cases: a child still running, and one that has already exited and sits as a zombie. In both,
// kill_sidecar must leave no /proc entry, so it must reap the child as well as signal it.
TEST(KillSidecar, KillsAndReapsRunningAndExitedChildren) {
    shell::Command cmd;
    cmd.program = "/usr/bin/node";
    cmd.args = {"-e", "setInterval(() => {}, 1 << 30)"};
    auto running = shell::spawn_process(cmd);
    ASSERT_TRUE(running.ok()) << running.error();
    int pid = running->pid();
    run_task(kill_sidecar(std::move(running).value()));
    EXPECT_TRUE(proc_state(pid).empty()) << "left " << proc_state(pid);

    cmd.args = {"-e", "process.exit(3)"};
    auto exited = shell::spawn_process(cmd);
    ASSERT_TRUE(exited.ok());
    pid = exited->pid();
    // Polls for up to 5 seconds (500 × 10 ms) until the child is a zombie, so the second case
    // really starts from an exited, unreaped child.
    for (int i = 0; i < 500 && proc_state(pid) != "Z"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(proc_state(pid), "Z");
    run_task(kill_sidecar(std::move(exited).value()));
    EXPECT_TRUE(proc_state(pid).empty());
}
