// One-shot channel: one sender, one receiver, at most one value.
// The sender may live on any thread; destroying it unsent closes the channel.
// The receiver is awaited from a coroutine on the task pool (no thread held),
// or waited for from a plain thread.
#pragma once

#include "shell/async/task_pool.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

namespace shell {

// What a receive gives when no value arrived.
enum class RecvError { Closed, TimedOut };

inline const char* recv_error_text(RecvError e) {
    return e == RecvError::Closed ? "channel closed" : "timed out";
}

template <class T>
class OneShot {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            close();
            ch_ = std::move(o.ch_);
            return *this;
        }
        ~Sender() { close(); }

        // Sends the value; false when the receiver is gone or it was sent before.
        bool send(T value) {
            if (!ch_) return false;
            bool ok = ch_->try_send(boost::system::error_code{}, std::move(value));
            // A sent value stays buffered; closing now would discard it.
            if (ok) ch_.reset(); else close();
            return ok;
        }
        explicit operator bool() const { return static_cast<bool>(ch_); }

    private:
        void close() {
            if (ch_) {
                ch_->close();
                ch_.reset();
            }
        }
        std::shared_ptr<Channel> ch_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() {
            if (ch_) ch_->close();
        }

        // Waits for the value or the sender's end.
        Task<std::variant<T, RecvError>> recv() {
            auto [ec, v] = co_await ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return RecvError::Closed;
            co_return std::move(v);
        }

        // Waits at most `limit`. When the value and the limit arrive together,
        // the value wins: the channel is polled once more after the timer.
        Task<std::variant<T, RecvError>> recv_for(std::chrono::steady_clock::duration limit) {
            using namespace boost::asio::experimental::awaitable_operators;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
            auto r = co_await (ch_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                               timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
            if (r.index() == 0) {
                auto [ec, v] = std::get<0>(std::move(r));
                if (ec) co_return RecvError::Closed;
                co_return std::move(v);
            }
            std::optional<T> late;
            ch_->try_receive([&](boost::system::error_code ec, T v) {
                if (!ec) late = std::move(v);
            });
            if (late) co_return std::move(*late);
            co_return RecvError::TimedOut;
        }

    private:
        std::shared_ptr<Channel> ch_;
    };

    static std::pair<Sender, Receiver> make() {
        auto ch = std::make_shared<Channel>(task_executor(), 1);
        return {Sender(ch), Receiver(ch)};
    }
};

}  // namespace shell
