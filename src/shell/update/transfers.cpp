#include "shell/update/transfers.h"

#include "shell/async/oneshot.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell::update {

namespace {

using Done = OneShot<SharedOutcome>;

// A call that follows the body's pieces; `owed` counts the bytes it has not
// been told of yet (those that arrived before it joined).
struct Listener {
    PieceListener fn;
    uint64_t owed = 0;
};

struct Transfer {
    std::string key;
    http::Request request;  // read by the transfer's thread only
    // All below guarded by g_mu.
    std::vector<Done::Sender> waiters;
    std::vector<std::shared_ptr<Listener>> listeners;
    uint64_t received = 0;
    std::optional<uint64_t> total;
};

// One lock for the table and for every transfer's waiters and listeners:
// each holder only looks up, appends or takes lists, never calls out.
std::mutex g_mu;
std::map<std::string, std::shared_ptr<Transfer>> g_in_flight;  // by key

// Everything that shapes a request and its outcome, each field with its
// length first so that no two requests share a key.
std::string key_of(const http::Request& r) {
    std::string k;
    auto add = [&k](std::string_view s) {
        k += std::to_string(s.size());
        k += ':';
        k += s;
    };
    auto add_ms = [&add](const std::optional<std::chrono::milliseconds>& d) {
        add(d ? std::to_string(d->count()) : "-");
    };
    add(r.method);
    add(r.url);
    add(std::to_string(r.headers.size()));
    for (const auto& [name, value] : r.headers) {
        add(name);
        add(value);
    }
    add(r.body ? "+" + *r.body : "-");
    add(r.proxy ? "+" + *r.proxy : "-");
    add(r.user_agent);
    add(std::to_string(static_cast<int>(r.redirects)) + "/" + std::to_string(r.max_redirects));
    add_ms(r.timeout);
    add_ms(r.connect_timeout);
    add(r.max_body ? std::to_string(*r.max_body) : "-");
    add(r.stall ? std::to_string(r.stall->min_bytes) + "/" + std::to_string(r.stall->window.count()) : "-");
    return k;
}

// On the transfer's thread, for each piece of the final body.
void deliver(Transfer& t, size_t n, std::optional<uint64_t> total) {
    std::vector<std::pair<std::shared_ptr<Listener>, uint64_t>> calls;
    {
        std::lock_guard lk(g_mu);
        t.received += n;
        t.total = total;
        calls.reserve(t.listeners.size());
        for (auto& l : t.listeners) {
            calls.emplace_back(l, l->owed + n);
            l->owed = 0;
        }
    }
    for (auto& [l, len] : calls) l->fn(static_cast<size_t>(len), total);
}

// On the transfer's thread (or the joining one when no thread started): the
// transfer leaves the table, so later calls start afresh, and every waiter
// gets the outcome, after the pieces it was owed.
void finish(const std::shared_ptr<Transfer>& t, SharedOutcome outcome) {
    std::vector<Done::Sender> waiters;
    std::vector<std::pair<std::shared_ptr<Listener>, uint64_t>> owed;
    std::optional<uint64_t> total;
    {
        std::lock_guard lk(g_mu);
        if (auto it = g_in_flight.find(t->key); it != g_in_flight.end() && it->second == t) g_in_flight.erase(it);
        waiters = std::move(t->waiters);
        for (auto& l : t->listeners)
            if (l->owed > 0) owed.emplace_back(l, l->owed);
        t->listeners.clear();
        total = t->total;
    }
    for (auto& [l, len] : owed) l->fn(static_cast<size_t>(len), total);
    for (auto& w : waiters) (void)w.send(outcome);
}

void run(std::shared_ptr<Transfer> t) {
    http::Request req = t->request;
    Transfer* raw = t.get();
    req.on_piece = [raw](size_t n, std::optional<uint64_t> total) {
        deliver(*raw, n, total);
        return true;
    };
    SharedOutcome outcome = std::make_shared<const http::Outcome>(http::perform(req));
    finish(t, std::move(outcome));
}

// Joins or starts; `done` is kept as the call's waiter.
Result<void> join(http::Request request, PieceListener on_piece, Done::Sender done) {
    const std::string key = key_of(request);
    std::shared_ptr<Transfer> t;
    bool start = false;
    {
        std::lock_guard lk(g_mu);
        if (auto it = g_in_flight.find(key); it != g_in_flight.end()) {
            t = it->second;
            if (t->waiters.size() >= kMaxWaiters)
                return err("too many calls waiting for one update transfer (" + std::to_string(kMaxWaiters) + ")");
        } else {
            if (g_in_flight.size() >= kMaxTransfers)
                return err("too many update transfers at once (" + std::to_string(kMaxTransfers) + " in flight)");
            t = std::make_shared<Transfer>();
            t->key = key;
            t->request = std::move(request);
            g_in_flight.emplace(key, t);
            start = true;
        }
        t->waiters.push_back(std::move(done));
        if (on_piece) t->listeners.push_back(std::make_shared<Listener>(Listener{std::move(on_piece), t->received}));
    }
    if (start && !spawn_thread([t] { run(t); })) {
        http::Outcome failed;
        failed.failure = http::Failure{http::Failure::Kind::Other, t->request.url, t->request.url, 0, "failed to spawn thread"};
        finish(t, std::make_shared<const http::Outcome>(std::move(failed)));
    }
    return {};
}

}  // namespace

Task<Result<SharedOutcome>> shared_transfer(http::Request request, PieceListener on_piece) {
    auto channel = Done::make();
    Done::Receiver receiver = std::move(channel.second);
    auto joined = join(std::move(request), std::move(on_piece), std::move(channel.first));
    if (!joined) co_return err(joined.error());
    auto got = co_await receiver.recv();
    if (got.index() != 0) co_return err("the update transfer ended without an outcome");
    co_return std::get<0>(std::move(got));
}

TransferCount transfers_in_flight() {
    std::lock_guard lk(g_mu);
    TransferCount c;
    c.transfers = g_in_flight.size();
    for (const auto& [_, t] : g_in_flight) c.waiters += t->waiters.size();
    return c;
}

}  // namespace shell::update
