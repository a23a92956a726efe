// The updater's transfers in flight, shared by identical requests: a call
// whose request is identical to one in flight (method, URL, headers, proxy,
// user agent and every bound) waits for that transfer's outcome instead of
// sending its own, and all of them get the same outcome, body included (one
// buffer, however many calls). At most kMaxTransfers distinct transfers are
// in flight; each runs on a thread of its own (the HTTP client blocks), and
// the calls that wait on it hold no thread: they are coroutines on the task
// pool, resumed when the transfer ends.
//
// Bounds and ends: a transfer ends by its own request's bounds (size, stall,
// whole time), never later; at most kMaxWaiters calls wait on one transfer.
// A call that would pass either cap fails at once and changes nothing. A call
// that joins late waits only for the rest of the transfer it joined, whose
// bounds count from that transfer's start. At exit the transfers' threads end
// with the process; nobody waits for them.
//
// Threads: any thread may call; the piece listeners run on the transfer's
// thread, one piece after another, and must be short (hand work on).
#pragma once

#include "shell/async/task_pool.h"
#include "shell/base/result.h"
#include "shell/http/http_client.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace shell::update {

inline constexpr size_t kMaxTransfers = 8;
inline constexpr size_t kMaxWaiters = 1024;

using SharedOutcome = std::shared_ptr<const http::Outcome>;
using PieceListener = std::function<void(size_t piece, std::optional<uint64_t> total)>;

// The outcome of `request`, from the transfer in flight for an identical
// request or from one started for it (`request.on_piece` is not used). With
// `on_piece`, the pieces of the final body from the moment of joining, the
// bytes that had arrived before added to the first of them (so that the
// pieces add up to the body). Fails at once with "too many update transfers
// at once (8 in flight)" or "too many calls waiting for one update transfer
// (1024)".
Task<Result<SharedOutcome>> shared_transfer(http::Request request, PieceListener on_piece);

// What is in flight now: distinct transfers and the calls waiting on them.
struct TransferCount {
    size_t transfers = 0;
    size_t waiters = 0;
};
TransferCount transfers_in_flight();

}  // namespace shell::update
