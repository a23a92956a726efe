// No server outlives the application, however the application ends: the
// server gets SIGKILL from the kernel when its parent dies. The helper starts
// the server from a pool thread as the application does, and keeps running
// for a while first, so a pool thread's life is what the signal is tied to.
#include "test_support.h"

#include "shell/process/line_reader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>


using namespace sidecar_test;

TEST(Orphan, ServerDiesWithTheApplication) {
    // Orphaned grandchildren come to this process, so they can be reaped and seen gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (int sig : {SIGKILL, SIGTERM}) {
        shell::Command cmd;
        cmd.program = QV_ORPHAN_HELPER;
        cmd.args = {fixture("ready.js")};
        cmd.out = shell::Stdio::Piped;
        auto helper = shell::spawn_process(cmd);
        ASSERT_TRUE(helper.ok()) << helper.error();
        shell::LineReader out(std::move(*helper->take_stdout()));
        std::string line;
        ASSERT_EQ(out.next(line), shell::ReadStatus::Line);
        int server = std::stoi(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_FALSE(proc_state(server).empty()) << "server ended before its application";
        ASSERT_NE(proc_state(server), "Z");

        ::kill(helper->pid(), sig);
        (void)helper->wait();
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            int st;
            if (::waitpid(server, &st, WNOHANG) == server || proc_state(server).empty()) gone = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << "server " << server << " outlived its application (signal " << sig << ")";
    }
}
