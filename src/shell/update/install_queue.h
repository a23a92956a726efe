// Installs in turn: the updater's installs run one at a time, in the order
// they were asked for, on one thread of the queue's own (started when an
// install is asked for and none runs, ended when none is left), so that an
// install, which unpacks for seconds and may wait for the user's password,
// holds no pool thread and the calls waiting for their turn hold none either.
//
// Bounds and ends: at most kMaxQueuedInstalls wait; one more fails at once
// with "too many installs waiting (64)". Nothing cancels a queued install;
// at exit the queue ends with the process (an install killed midway leaves a
// bundle that starts, see install.h).
//
// Threads: any thread may ask; the job runs on the queue's thread.
#pragma once

#include "shell/async/task_pool.h"
#include "shell/base/result.h"

#include <cstddef>
#include <functional>

namespace shell::update {

inline constexpr size_t kMaxQueuedInstalls = 64;

// Runs `job` once every install asked for before it has ended; gives its result.
Task<Result<void>> install_in_turn(std::function<Result<void>()> job);

}  // namespace shell::update
