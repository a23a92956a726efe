// When a window loads its page again after its web process ended: at most
// three ends within any 60 seconds, counted at each end over the 60 seconds
// before it.
#include "shell/window/reload_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

TEST(ReloadBudget, AtMostThreeEndsWithinAnySixtySeconds) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> ends;  // since the start
        std::string reloaded;                         // one letter per end: y reloaded, n left as it is
    } cases[] = {
        {"three quick ends are reloaded, the fourth is not", {0ms, 1s, 2s, 3s}, "yyyn"},
        {"never more than three in any minute", {400ms, 20800ms, 41400ms, 62100ms}, "yyyy"},
        {"the oldest end leaves the window exactly 60 s later", {0ms, 1s, 2s, 60s}, "yyyy"},
        {"just inside the window still counts", {0ms, 1s, 2s, 59999ms}, "yyyn"},
        {"ends spread out over minutes are always reloaded", {0ms, 30s, 60s, 90s, 120s, 150s, 180s}, "yyyyyyy"},
        {"a burst after a quiet minute starts afresh", {0ms, 1s, 2s, 3s, 70s, 71s, 72s}, "yyynyyy"},
        {"a fifth end in the same minute is not reloaded either", {0ms, 1s, 2s, 3s, 4s}, "yyynn"},
        {"refused ends count: one more within the minute is refused", {0ms, 10s, 20s, 30s, 65s}, "yyynn"},
    };
    for (const auto& c : cases) {
        shell::ReloadBudget budget;
        const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
        std::string got;
        for (auto at : c.ends) got += budget.reload_after_end(t0 + at) ? 'y' : 'n';
        EXPECT_EQ(got, c.reloaded) << c.name;
    }
}
