/*
 * Keeps the one answer a command gives, resolve or reject, under a mutex and wakes waiters through
 * a condition variable; readers copy it under the lock, and ok, value and error work from that
 * copy.
 */
#include "support/recording_responder.h"

namespace qv::test {

void RecordingResponder::resolve(shell::Json v) { set(true, std::move(v)); }
void RecordingResponder::reject(shell::Json v) { set(false, std::move(v)); }

void RecordingResponder::set(bool ok, shell::Json v) {
    std::lock_guard lk(mu_);
    // A later resolve or reject replaces the earlier answer.
    answer_ = Answer{ok, std::move(v)};
    cv_.notify_all();
}

std::optional<RecordingResponder::Answer> RecordingResponder::answer() const {
    std::lock_guard lk(mu_);
    return answer_;
}

std::optional<bool> RecordingResponder::ok() const {
    auto a = answer();
    return a ? std::optional<bool>(a->ok) : std::nullopt;
}

shell::Json RecordingResponder::value() const {
    auto a = answer();
    return a ? a->value : shell::Json(nullptr);
}

std::string RecordingResponder::error() const {
    auto a = answer();
    if (!a) return "<no answer>";
    if (a->ok) return "<resolved " + a->value.dump() + ">";
    // A string rejection comes back as its raw text, e.g. "boom"; any other value comes back as
    // its JSON dump.
    return a->value.is_string() ? a->value.get<std::string>() : a->value.dump();
}

std::optional<RecordingResponder::Answer> RecordingResponder::wait(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // The predicate returns at once if the answer came before the wait and rides out spurious
    // wakeups; on timeout answer_ is still empty, so nullopt comes back.
    cv_.wait_for(lk, limit, [&] { return answer_.has_value(); });
    return answer_;
}

}  // namespace qv::test
