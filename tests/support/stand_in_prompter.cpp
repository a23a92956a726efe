/*
 * Starts stand_in_prompter.py through python3 with the mode name, the password in Accept mode, and
 * a log path inside its own temporary folder. It then watches that log: each line the script
 * writes is one event, counted by exact match and polled until enough have appeared. The
 * constructor returns only after a "ready" line, and the destructor kills and reaps the script.
 */
#include "support/stand_in_prompter.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace qv::test {

StandInPrompter::StandInPrompter(Mode mode, std::vector<std::pair<std::string, std::string>> env) {
    const char* name = mode == Mode::Accept ? "accept" : mode == Mode::Dismiss ? "dismiss" : "hang";
    shell::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {std::string(QV_TEST_SUPPORT_DIR) + "/stand_in_prompter.py", name};
    if (mode == Mode::Accept) cmd.args.push_back("test-only-password");
    // log_ is already built here: dir_ is declared before log_, so the folder exists when the path
    // is formed from it.
    cmd.args.push_back(log_);
    cmd.env = std::move(env);
    cmd.in = shell::Stdio::Null;
    auto child = shell::spawn_process(cmd);
    if (!child) throw std::runtime_error("stand-in prompter: " + child.error());
    child_ = std::move(*child);
    if (!wait_for("ready", 1)) throw std::runtime_error("the stand-in prompter did not come up");
}

StandInPrompter::~StandInPrompter() {
    (void)child_.kill();
    (void)child_.wait();
}

std::vector<std::string> StandInPrompter::lines() const {
    std::vector<std::string> out;
    if (FILE* f = std::fopen(log_.c_str(), "r")) {
        char buf[256];
        // A line longer than 255 characters comes back as several pieces.
        while (std::fgets(buf, sizeof buf, f)) {
            std::string l(buf);
            while (!l.empty() && l.back() == '\n') l.pop_back();
            out.push_back(l);
        }
        std::fclose(f);
    }
    return out;
}

int StandInPrompter::count(const std::string& what) const {
    int n = 0;
    // Each exact match adds one, e.g. three "prompted" lines give 3.
    for (const auto& l : lines()) n += l == what;
    return n;
}

bool StandInPrompter::wait_for(const std::string& what, int n) const {
    // 400 rounds of 50 ms make the 20-second limit; a log file that does not exist yet counts as
    // no lines.
    for (int i = 0; i < 400; ++i) {
        if (count(what) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace qv::test
