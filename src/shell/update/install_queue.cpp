/*
 * Runs install jobs one at a time, in order, on one worker thread that the queue starts itself.
 * install_in_turn makes a one-shot channel, and enqueue appends the job with its sender under
 * g_mu. enqueue spawns `work` only when no worker is marked running. `work` pops jobs until the
 * deque is empty, then clears g_running under the same lock, so a job pushed after that point
 * starts a fresh thread. Each result goes back through its sender to the awaiting coroutine.
 */
#include "shell/update/install_queue.h"

#include "shell/async/oneshot.h"

#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace shell::update {

namespace {

using Done = OneShot<Result<void>>;

struct Job {
    std::function<Result<void>()> run;
    Done::Sender done;
};

// Held only to take or add a job, never while one runs.
std::mutex g_mu;
std::deque<Job> g_jobs;
// Set together with a push and cleared only when the worker finds the deque empty (or the spawn
// fails), both under g_mu, so no second worker is spawned while one is at work.
bool g_running = false;  // a queue thread is at work

void work() {
    for (;;) {
        Job job;
        {
            std::lock_guard lk(g_mu);
            if (g_jobs.empty()) {
                g_running = false;
                return;
            }
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
        }
        // Runs outside the lock, so other callers can still queue while a long install runs.
        Result<void> r = job.run();
        (void)job.done.send(std::move(r));
    }
}

Result<void> enqueue(std::function<Result<void>()> run, Done::Sender done) {
    bool start = false;
    {
        std::lock_guard lk(g_mu);
        // Counts only waiting jobs; the one being run was already popped.
        if (g_jobs.size() >= kMaxQueuedInstalls)
            return err("too many installs waiting (" + std::to_string(kMaxQueuedInstalls) + ")");
        g_jobs.push_back(Job{std::move(run), std::move(done)});
        start = !g_running;
        g_running = true;
    }
    if (start && !spawn_thread(work)) {
        // No thread: every job waiting now fails (their senders say so).
        std::deque<Job> left;
        {
            std::lock_guard lk(g_mu);
            left = std::move(g_jobs);
            g_jobs.clear();
            g_running = false;
        }
        for (Job& j : left) (void)j.done.send(err("failed to spawn thread"));
    }
    return {};
}

}  // namespace

Task<Result<void>> install_in_turn(std::function<Result<void>()> job) {
    auto channel = Done::make();
    Done::Receiver receiver = std::move(channel.second);
    auto queued = enqueue(std::move(job), std::move(channel.first));
    // A full queue returns its error at once, and the receiver is dropped unused.
    if (!queued) co_return queued;
    auto got = co_await receiver.recv();
    // Alternative 0 holds the sent value; anything else is reported as an install that ended
    // without a result.
    if (got.index() != 0) co_return err("the install ended without a result");
    co_return std::get<0>(std::move(got));
}

}  // namespace shell::update
