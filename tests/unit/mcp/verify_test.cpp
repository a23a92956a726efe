// The server check against fixture servers, real Node.js child processes.
#include "mcp/verify.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

using namespace qv::mcp;

namespace {

using namespace std::chrono;
using mcp_test::kFixtures;
using mcp_test::kNode;
using mcp_test::TempDir;

// Both request lines are fixed text: their byte lengths are pinned, so any change to either line
// fails here, and the tools/list line must parse to exactly this object, with an empty params
// object.
TEST(VerifyRequests, FixedLines) {
    EXPECT_EQ(kVerifyInitializeRequest.size(), 160u);
    EXPECT_EQ(kVerifyToolsListRequest.size(), 58u);
    // Compact JSON whose members keep the written order.
    EXPECT_EQ(kVerifyInitializeRequest.find(' '), std::string_view::npos);
    EXPECT_EQ(shell::Json::parse(kVerifyToolsListRequest),
              (shell::Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", shell::Json::object()}}));
}

// Runs one verification and checks that nothing of it is left afterwards: no
// child process (running or unreaped), no extra descriptor, the fixture's pid gone.
McpVerification verify_and_check_cleanup(const std::string& node, const std::string& script, duration<double>* took) {
    // The pid file sits in a fresh temporary folder, so a pid read from it can only come from this
    // run's fixture; when nothing is written there, as when node cannot start, the pid check is
    // skipped.
    TempDir dir;
    const std::string pid_file = dir / "pid";
    mcp_test::ScopedEnv env("QV_FIXTURE_PID_FILE", pid_file);
    // The count is taken after the folder and the variable are set up, so only descriptors opened
    // by verify_unified_server and left open change it.
    const int fds_before = mcp_test::open_fd_count();
    auto start = steady_clock::now();
    McpVerification v = verify_unified_server(node, script);
    *took = steady_clock::now() - start;
    // child_pids includes zombies, so an empty list also means each spawned server was reaped, not
    // only ended.
    EXPECT_TRUE(mcp_test::child_pids().empty()) << "a server process is left";
    EXPECT_EQ(mcp_test::open_fd_count(), fds_before) << "a pipe to the server is still open";
    if (auto pid = mcp_test::read_bytes(pid_file)) {
        // The fixture's own pid is checked as well, which also covers a server process that
        // child_pids would no longer list as a child of this process.
        EXPECT_FALSE(mcp_test::pid_exists(std::stoi(*pid)));
    }
    return v;
}

// One fixture script and the exact JSON its verification must produce.
struct ServerCase {
    const char* script;
    shell::Json expected;
};

// The four failing fixtures all produce the same message, so the result does not tell them apart;
// each case also gets its own pid file and its own descriptor baseline through the helper.
TEST(VerifyUnifiedServer, OutcomesOfFixtureServers) {
    const ServerCase cases[] = {
        {"three_tools.cjs", {{"ok", true}, {"toolCount", 3}}},
        {"banner_first.cjs", {{"ok", true}, {"toolCount", 5}}},
        {"crlf_lines.cjs", {{"ok", true}, {"toolCount", 2}}},
        {"exits_at_once.cjs", {{"error", "server started but returned no tools"}, {"ok", false}}},
        {"error_reply.cjs", {{"error", "server started but returned no tools"}, {"ok", false}}},
        {"empty_tools.cjs", {{"error", "server started but returned no tools"}, {"ok", false}}},
        {"non_utf8_line.cjs", {{"error", "server started but returned no tools"}, {"ok", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        duration<double> took{};
        auto v = verify_and_check_cleanup(kNode, kFixtures + "/" + c.script, &took);
        EXPECT_EQ(v.to_json(), c.expected);
        // None of these may wait for the deadline.
        EXPECT_LT(took, kVerifyTimeout - seconds(2));
    }
}

// The fixture is pointed at a file for its input; the expected bytes show the verifier sends
// exactly two newline-terminated lines, initialize then tools/list, and nothing more.
TEST(VerifyUnifiedServer, ServerReceivesExactlyTheTwoRequestLines) {
    TempDir dir;
    mcp_test::ScopedEnv env("QV_FIXTURE_INPUT_FILE", dir / "input");
    duration<double> took{};
    auto v = verify_and_check_cleanup(kNode, kFixtures + "/record_input.cjs", &took);
    EXPECT_EQ(v.to_json(), (shell::Json{{"ok", true}, {"toolCount", 1}}));
    EXPECT_EQ(mcp_test::read_bytes(dir / "input"),
              std::string(kVerifyInitializeRequest) + "\n" + std::string(kVerifyToolsListRequest) + "\n");
}

// Takes the full 8 seconds: the only proper reply never comes.
TEST(VerifyUnifiedServer, WrongIdsAndSilenceTimeOut) {
    duration<double> took{};
    auto v = verify_and_check_cleanup(kNode, kFixtures + "/wrong_id.cjs", &took);
    // The expected text names 8s while the timing check uses kVerifyTimeout, so the message and
    // the constant must agree.
    EXPECT_EQ(v.to_json(), (shell::Json{{"error", "server did not respond within 8s"}, {"ok", false}}));
    // The verifier must wait out the whole deadline here: replies with the wrong id do not end the
    // wait.
    EXPECT_GE(took, kVerifyTimeout);
}

// Three node paths that cannot be executed: a folder, a file without execute bits, and a path that
// does not exist. Each must fail at start with the OS error number in the text, and the helper
// still checks that nothing is left behind.
TEST(VerifyUnifiedServer, NodePathThatCannotRun) {
    TempDir dir;
    const std::string folder = dir / "node-folder";
    std::filesystem::create_directory(folder);
    const std::string plain_file = dir / "node-not-executable";
    mcp_test::write_bytes(plain_file, "#!/bin/sh\n");
    ::chmod(plain_file.c_str(), 0644);
    for (const auto& node : {folder, plain_file, dir / "missing"}) {
        SCOPED_TRACE(node);
        duration<double> took{};
        auto v = verify_and_check_cleanup(node, kFixtures + "/three_tools.cjs", &took);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error.rfind("could not start server: ", 0), 0u) << v.error;
        EXPECT_NE(v.error.find("(os error "), std::string::npos) << v.error;
    }
}

TEST(ReadVerifyOutput, StopsAtTheReplyAndClosesTheOutput) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    shell::Fd read_end(p[0]), write_end(p[1]);
    // The noise line and the id 1 reply are skipped; the first id 2 reply has four tools, and the
    // later id 2 line with an empty list must not be counted, so the result is 4, not 0.
    std::string out = "noise\n{\"id\":1,\"result\":{}}\n{\"id\":2,\"result\":{\"tools\":[1,2,3,4]}}\n{\"id\":2,\"result\":{\"tools\":[]}}\n";
    ASSERT_EQ(::write(write_end.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    auto [tx, rx] = CountChannel::make();
    // The write end stays open: the reader must stop at the reply, not at the end.
    read_verify_output(std::move(read_end), std::move(tx));
    // A deadline of now means the count and the closed output must already be there once
    // read_verify_output has returned.
    EXPECT_EQ(rx.recv_until(steady_clock::now()), 4u);
    EXPECT_TRUE(rx.wait_output_closed(steady_clock::now()));
}

TEST(ReadVerifyOutput, LastLineWithoutLineFeedCounts) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    shell::Fd read_end(p[0]), write_end(p[1]);
    std::string out = "{\"id\":2,\"result\":{\"tools\":[{}]}}";
    ASSERT_EQ(::write(write_end.get(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
    // Closing the write end gives the reader end of file, so the unterminated line must still be
    // taken as a whole reply; its one empty object counts as one tool.
    write_end.reset();
    auto [tx, rx] = CountChannel::make();
    read_verify_output(std::move(read_end), std::move(tx));
    EXPECT_EQ(rx.recv_until(steady_clock::now()), 1u);
}

TEST(CountChannel, LateCountAfterReceiverIsGoneIsDiscarded) {
    // The receiver is destroyed before the send, so send meets a channel with nobody listening.
    auto [tx, rx] = CountChannel::make();
    { auto gone = std::move(rx); }
    tx.send(3);  // must neither fail nor block
    SUCCEED();
}

TEST(CountChannel, SenderEndingWithoutCountWakesTheReceiver) {
    auto [tx, rx] = CountChannel::make();
    { auto gone = std::move(tx); }
    auto start = steady_clock::now();
    EXPECT_EQ(rx.recv_until(start + seconds(30)), std::nullopt);
    EXPECT_LT(steady_clock::now() - start, seconds(10));
}

}  // namespace
