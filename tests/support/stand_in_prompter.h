// The desktop's keyring prompter, stood in for on a test's own bus by
// stand_in_prompter.py: it answers every password prompt with the test
// keyring's password ("test-only-password"), dismisses it, or leaves it up
// until the Secret Service takes it down, and logs what it saw. Ended, by
// its id, with the object. One thread.
#pragma once

#include "shell/process/child.h"
#include "support/temp_dir.h"

#include <string>
#include <utility>
#include <vector>

namespace qv::test {

class StandInPrompter {
public:
    enum class Mode { Accept, Dismiss, Hang };
    // On the session bus of `env` (the variables the prompter runs with;
    // none: this process's own). Throws when it does not come up.
    explicit StandInPrompter(Mode mode, std::vector<std::pair<std::string, std::string>> env = {});
    ~StandInPrompter();
    StandInPrompter(const StandInPrompter&) = delete;
    StandInPrompter& operator=(const StandInPrompter&) = delete;

    // How many prompts it was shown, and how many the Secret Service took down.
    int prompts() const { return count("prompted"); }
    int closed() const { return count("closed"); }
    // Waits up to 20 seconds for `n` prompts (or closings); false if they did not come.
    bool wait_for_prompts(int n) const { return wait_for("prompted", n); }
    bool wait_for_closed(int n) const { return wait_for("closed", n); }

private:
    std::vector<std::string> lines() const;
    int count(const std::string& what) const;
    bool wait_for(const std::string& what, int n) const;

    TempDir dir_{"qv-prompter"};
    std::string log_ = dir_ / "prompter.log";
    shell::Child child_;
};

}  // namespace qv::test
