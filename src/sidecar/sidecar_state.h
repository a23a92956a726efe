// The local server's shared state: the process handle and port registered as
// application state once the server is ready, and the bounded log of its
// output that the two readers and the failure text share.
//
// Failed lock holders: std::mutex is released when its holder unwinds by an
// exception, so nothing marks the data as suspect by itself. Each lock here has
// a `poisoned` flag, set by PoisonOnThrow when a holder leaves by exception;
// later holders see the flag and skip their step instead of touching the data.
//
// Every type here may be used from any thread; the mutexes are held briefly
// and never together.
#pragma once

#include "shell/process/child.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::sidecar {

// Sets `flag` when the scope is left by an exception. Construct it after the
// lock, so the flag is written while the lock is still held.
class PoisonOnThrow {
public:
    explicit PoisonOnThrow(bool& flag) : flag_(flag), uncaught_(std::uncaught_exceptions()) {}
    ~PoisonOnThrow() {
        if (std::uncaught_exceptions() > uncaught_) flag_ = true;
    }
    PoisonOnThrow(const PoisonOnThrow&) = delete;
    PoisonOnThrow& operator=(const PoisonOnThrow&) = delete;

private:
    bool& flag_;
    int uncaught_;
};

// Application state: the server process, present from readiness until the
// main window's close request takes it (or the server ends on its own and is
// reaped).
struct SidecarHandle {
    explicit SidecarHandle(shell::Child c) : child(std::move(c)) {}
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    std::optional<shell::Child> child;  // guarded by mutex
};

// Application state: the port of the server the application started.
struct SidecarPort {
    uint16_t port = 0;
};

// The server's last output lines ("stdout> …" / "stderr> …"), oldest first.
struct SidecarLog {
    static constexpr size_t kCapacity = 64;

    std::mutex mutex;
    bool poisoned = false;              // guarded by mutex
    std::deque<std::string> entries;    // guarded by mutex

    // Drops the oldest entry when full; skipped when a holder failed.
    void append(std::string entry) {
        std::lock_guard lk(mutex);
        if (poisoned) return;
        PoisonOnThrow guard(poisoned);
        if (entries.size() >= kCapacity) entries.pop_front();
        entries.push_back(std::move(entry));
    }

    // A copy of the entries; empty when a holder failed.
    std::vector<std::string> snapshot() {
        std::lock_guard lk(mutex);
        if (poisoned) return {};
        PoisonOnThrow guard(poisoned);
        return {entries.begin(), entries.end()};
    }
};

}  // namespace qv::sidecar
