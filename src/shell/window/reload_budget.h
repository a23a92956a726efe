// How often a window loads its page again after its web process ended: at
// most kMaxReloads ends within any kWindow, counted over a sliding window at
// each end, so ends spread out over time are always reloaded and a page that
// keeps crashing is left as it is. Pure; one thread at a time.
#pragma once

#include <chrono>
#include <deque>

namespace shell {

class ReloadBudget {
public:
    static constexpr int kMaxReloads = 3;
    static constexpr std::chrono::seconds kWindow{60};

    // Records an end at `now` (not earlier than the last one recorded); true
    // when the page is to be loaded again, that is when at most kMaxReloads
    // ends fell within the kWindow that ends at `now`, this one included.
    bool reload_after_end(std::chrono::steady_clock::time_point now);

private:
    // The ends within the last window, oldest first; kMaxReloads + 1 at most,
    // since only "more than kMaxReloads" matters.
    std::deque<std::chrono::steady_clock::time_point> ends_;
};

}  // namespace shell
