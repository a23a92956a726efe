/*
 * Drops ends older than kWindow, trims the oldest when already over kMaxReloads, then records this
 * end and counts it.
 */
#include "shell/window/reload_budget.h"

namespace shell {

bool ReloadBudget::reload_after_end(std::chrono::steady_clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
    if (ends_.size() > static_cast<size_t>(kMaxReloads)) ends_.pop_front();
    ends_.push_back(now);
    return ends_.size() <= static_cast<size_t>(kMaxReloads);
}

}  // namespace shell
