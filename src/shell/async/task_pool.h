// The shell's multi-threaded task pool: C++20 coroutines on a Boost.Asio
// thread pool, started on first use and never stopped (tasks are detached).
// Thread-safe: spawn from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

namespace shell {

// Rule for every coroutine of the project: a co_await expression creates no
// temporary of class type besides the awaited task itself (no lambda or
// std::function built in its arguments, no braced aggregate): g++ 12 destroys
// such temporaries twice. Name them in a statement before the co_await;
// arguments that are named values, moves or plain prvalue copies are fine.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The pool itself; created on the first call.
boost::asio::thread_pool& task_pool();
inline boost::asio::any_io_executor task_executor() { return task_pool().get_executor(); }

// Runs a coroutine detached on the pool: nobody waits for it or cancels it.
inline void spawn_task(Task<void> task) {
    boost::asio::co_spawn(task_executor(), std::move(task), boost::asio::detached);
}

// Runs a plain function on the pool, detached. For short work only: the pool
// is shared by every page command.
void spawn_blocking(std::function<void()> fn);

// Runs a plain function on a detached thread of its own, for work that waits
// on the network or another process for as long as it takes. False when no
// thread could be started; `fn` has not run then.
[[nodiscard]] bool spawn_thread(std::function<void()> fn);

// Suspends the calling coroutine for the given time without holding a thread.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace shell
