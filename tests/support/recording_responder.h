// A Responder that keeps the answer a command gave its page call, for tests
// to look at or wait for. Any thread: the command may answer from the pool.
#pragma once

#include "shell/base/json.h"
#include "shell/core/invoke.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace qv::test {

class RecordingResponder final : public shell::Responder {
public:
    struct Answer {
        bool ok;
        shell::Json value;
    };

    void resolve(shell::Json v) override;
    void reject(shell::Json v) override;

    // The answer so far, without waiting.
    std::optional<Answer> answer() const;
    bool answered() const { return answer().has_value(); }
    // True when resolved, false when rejected, nullopt before any answer.
    std::optional<bool> ok() const;
    // The value answered; null before any answer.
    shell::Json value() const;
    // The rejection text; "<no answer>" or "<resolved {value}>" otherwise.
    std::string error() const;
    // Waits for the answer up to `limit`.
    std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    void set(bool ok, shell::Json v);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
};

}  // namespace qv::test
