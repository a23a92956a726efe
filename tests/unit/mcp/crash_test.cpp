// A writer killed at any moment leaves the configuration file either as it was
// or as the writer meant it, never anything in between.
#include "mcp/config_json.h"
#include "shell/process/child.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

using namespace qv::mcp;

namespace {

using mcp_test::read_bytes;

// Kills the writer at random moments over 150 rounds. After each kill the file must equal one of
// the three whole documents in allowed.
TEST(ConfigWriterCrash, FileIsAlwaysOldOrNew) {
    mcp_test::TempDir dir;
    const std::string path = dir / "mcp.json";
    const std::string original = R"({"keep":{"n":[1,2.5,"é"]},"mcpServers":{"other":{"command":"x"},"quorvale-local":{}}})";
    mcp_test::write_bytes(path, original);

    // The only documents a reader may ever see.
    auto with = [&](const shell::Json& entry) {
        // Builds the document a completed write leaves: the entry under the server name, the
        // legacy entry dropped, formatted as the writer formats it.
        auto doc = shell::Json::parse(original);
        doc["mcpServers"]["quorvale"] = entry;
        doc["mcpServers"].erase("quorvale-local");
        return *qv::mcp::format_config_json(doc);
    };
    const std::set<std::string> allowed = {
        original, with({{"command", "/node/a"}, {"args", {"/server-a.cjs"}}}),
        with({{"command", "/node/b"}, {"args", {"/server-b.cjs"}}, {"type", "stdio"}})};

    // The seed is fixed, so every run uses the same delays, each from 0 to 20 ms.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    std::set<std::string> seen;
    for (int round = 0; round < 150; ++round) {
        shell::Command cmd;
        cmd.program = QV_CRASH_WRITER;
        cmd.args = {path};
        cmd.out = shell::Stdio::Piped;
        auto child = shell::spawn_process(cmd);
        ASSERT_TRUE(child.ok()) << child.error();
        auto out = child->take_stdout();
        ASSERT_TRUE(out);
        char c;
        // Blocks until the writer prints, which it does only after its first complete write, so no
        // kill comes before the loop is running.
        ASSERT_EQ(::read(out->get(), &c, 1), 1) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_TRUE(child->kill().ok());
        int status = *child->wait();
        // WIFSIGNALED confirms that the kill ended the writer. Had the writer exited by itself, it
        // would have met an error.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: status " << status;
        auto now = read_bytes(path);
        ASSERT_TRUE(now.has_value()) << "round " << round << ": the file is gone";
        ASSERT_TRUE(allowed.count(*now)) << "round " << round << ": a partial or mixed file:\n" << *now;
        seen.insert(*now);
    }
    // The kills landed at different moments of the loop.
    EXPECT_GE(seen.size(), 2u);
}

}  // namespace
