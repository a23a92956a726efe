#include "shell/async/task_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <system_error>
#include <thread>

namespace shell {

boost::asio::thread_pool& task_pool() {
    // Leaked on purpose: detached tasks may still run while static
    // destructors do, and the pool must outlive them.
    static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn_blocking(std::function<void()> fn) { boost::asio::post(task_pool(), std::move(fn)); }

bool spawn_thread(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace shell
