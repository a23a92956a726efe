// A writer killed at any moment leaves "state.json" a complete old or new
// document, never a part of one.
#include "shell/base/json.h"
#include "shell/process/child.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>


using namespace projects_test;

namespace {

// Each of the 60 rounds starts the writer with HOME set to the fresh folder and waits for its
// first output byte. It then sleeps a random 0–30 ms and kills the writer. The state file left
// behind must parse and agree with itself.
TEST(StateFileCrash, KilledWriterLeavesACompleteDocument) {
    TempDir home;
    const std::string state = home / ".quorvale/state.json";
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pause_us(0, 30000);
    int checked = 0;
    for (int round = 0; round < 60; ++round) {
        shell::Command cmd;
        cmd.program = QV_STATE_WRITER;
        cmd.args = {"/w" + std::to_string(round)};
        cmd.env = {{"HOME", home.path()}};
        cmd.out = shell::Stdio::Piped;
        auto child = shell::spawn_process(cmd);
        ASSERT_TRUE(child.ok()) << child.error();
        // Wait until it has written once, so the kill lands inside the loop.
        auto out = child->take_stdout();
        ASSERT_TRUE(out);
        char c;
        // This blocking read returns only after the writer has printed and flushed its line, which
        // it does once its first write is complete.
        ASSERT_EQ(::read(out->get(), &c, 1), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        ASSERT_TRUE(child->kill().ok());
        auto st = child->wait();
        ASSERT_TRUE(st.ok());
        // The writer must have died from the kill rather than exited by itself, for example after
        // a failed write, or the round would not test a kill at all.
        ASSERT_TRUE(WIFSIGNALED(*st)) << "writer stopped by itself, status " << *st;

        auto text = read_file(state);
        ASSERT_TRUE(text) << "round " << round << ": no state file";
        auto j = shell::Json::parse(*text, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "torn state file after round " << round << ":\n" << *text;
        ASSERT_EQ(j["v"], 1);
        ASSERT_FALSE(j["recents"].empty());
        // If the file mixed fields from two different writes, the current path and the newest
        // recent entry could disagree.
        ASSERT_EQ(j["currentProjectPath"], j["recents"][0]["path"]);
        ASSERT_EQ(text->back(), '}');
        ++checked;
    }
    EXPECT_EQ(checked, 60);
}

}  // namespace
