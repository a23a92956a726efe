/*
 * Implements the updater plugin's commands on top of update::Updater. handle() validates arguments
 * on the main thread and spawns a coroutine: run_check asks the feed and records an offered update
 * as the calling window's pending entry under a fresh rid, while run_update looks the entry up by
 * rid, downloads, installs or both, and stores or drops the downloaded bytes. The shared Table,
 * locked only for short lookups and writes, is the one state the coroutines share. A later check
 * of the same window replaces or erases the entry, so every write back rechecks the rid. Progress
 * batches download pieces into page events.
 */
#include "shell/plugins/updater.h"

#include "shell/core/app_context.h"
#include "shell/async/task_pool.h"
#include "shell/bridge/args.h"
#include "shell/bridge/bridge.h"
#include "shell/bridge/command.h"
#include "shell/url/url.h"
#include "shell/window/gtk_window.h"

#include <cctype>
#include <chrono>
#include <cmath>

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;

// A longer bound than a day is no bound a person waits for.
constexpr double kMaxTimeoutMs = 24.0 * 3600 * 1000;
// The bound on check's headers; the error text "more than 64 headers" repeats it.
constexpr size_t kMaxHeaders = 64;

std::string invalid(const Invoke& call, std::string_view key, std::string_view reason) {
    return args::invalid_args_text(call.name, key, reason);
}

// Rejects CR, LF and NUL; the explicit length 3 keeps the NUL in the set, where a plain literal
// would end before it.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A name is 1 to 256 bytes of visible ASCII other than ':'; space, control bytes and bytes from
// 0x7F up are refused.
bool valid_header_name(std::string_view n) {
    if (n.empty() || n.size() > 256) return false;
    for (unsigned char c : n)
        if (c <= 0x20 || c >= 0x7F || c == ':') return false;
    return true;
}

// Delivers progress to one window's page, gathering pieces so that a fast
// download does not flood the main thread with events.
class Progress {
public:
    // An empty event name makes every method a no-op, which is how a download without onEvent
    // reports nothing.
    Progress(AppHandle app, WindowRef window, std::string event)
        : app_(std::move(app)), window_(std::move(window)), event_(std::move(event)) {}

    // The first piece sends Started with the total, or null when unknown. Pieces add to gathered_
    // and are flushed once 50 ms have passed since Started or the last flush: pieces of 16 KiB at
    // 0, 10, 20, 30, 40 and 50 ms give one Progress of 96 KiB at 50 ms.
    void piece(size_t len, std::optional<uint64_t> total) {
        if (event_.empty()) return;
        if (!started_) {
            started_ = true;
            send({{"event", "Started"}, {"data", {{"contentLength", total ? Json(*total) : Json(nullptr)}}}});
            last_ = Clock::now();
        }
        gathered_ += len;
        if (Clock::now() - last_ >= std::chrono::milliseconds(50)) flush();
    }
    // Sends Started even when no piece arrived, then flushes the remainder so the chunkLength
    // values add up to every piece's length, then Finished.
    void finished() {
        if (event_.empty()) return;
        if (!started_) {
            started_ = true;
            send({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}});
        }
        flush();
        send({{"event", "Finished"}});
    }

private:
    // An empty batch is skipped, so no Progress with chunkLength 0 is sent.
    void flush() {
        if (gathered_ == 0) return;
        send({{"event", "Progress"}, {"data", {{"chunkLength", gathered_}}}});
        gathered_ = 0;
        last_ = Clock::now();
    }
    // A null window gives a null impl and nothing is sent. Delivery is posted to the main thread
    // and dropped if the window has closed by the time it runs.
    void send(Json payload) {
        auto impl = std::static_pointer_cast<GtkWindowImpl>(window_);
        if (!impl) return;
        std::string event = event_;
        app_.run_on_main([impl, event, payload = std::move(payload)] {
            if (!impl->closed()) bridge_deliver_event(*impl, event, payload);
        });
    }
    AppHandle app_;
    WindowRef window_;
    std::string event_;
    bool started_ = false;
    uint64_t gathered_ = 0;
    Clock::time_point last_;
};

// Rids start at 1, so 0 and negative values are refused before any lookup.
Result<uint64_t> decode_rid(const Invoke& call) {
    auto rid = args::integer(call, "rid");
    if (!rid) return err(rid.error());
    if (*rid <= 0) return err(invalid(call, "rid", "expected a positive update id"));
    return static_cast<uint64_t>(*rid);
}

// A missing or null onEvent gives an empty name, meaning no progress events.
Result<std::string> decode_event(const Invoke& call) {
    auto e = args::optional_string(call, "onEvent");
    if (!e) return err(e.error());
    if (!*e) return std::string();
    if (!valid_event_name(**e))
        return err(invalid(call, "onEvent", "expected an event name of 1 to 100 letters, digits, '-', '/', ':' or '_'"));
    return std::move(**e);
}

// Pending updates are keyed by the calling webview's label.
std::string window_key(const Invoke& call) { return call.webview_label; }

std::string no_pending(uint64_t rid) {
    return "no pending update " + std::to_string(rid) + " for this window (check again)";
}

// The pending update of the calling window, if `rid` names it.
Result<UpdaterPlugin::Pending> find_pending(UpdaterPlugin::Table& t, const std::string& window, uint64_t rid) {
    // Returns a copy taken under the lock, so the caller keeps using it after unlocking while the
    // table changes.
    std::lock_guard lk(t.mu);
    auto it = t.by_window.find(window);
    if (it == t.by_window.end() || it->second.rid != rid) return err(no_pending(rid));
    return it->second;
}

Json check_answer(uint64_t rid, const update::Update& u) {
    return {{"rid", rid},
            {"version", u.version},
            {"currentVersion", u.current_version},
            {"date", u.pub_date ? Json(*u.pub_date) : Json(nullptr)},
            {"body", u.notes ? Json(*u.notes) : Json(nullptr)},
            {"rawJson", u.raw_json}};
}

// Failing to create the updater or to check rejects the call and leaves the table untouched. "No
// update" erases the window's entry; an offered update gets a new rid and replaces the window's
// previous entry together with its bytes.
Task<void> run_check(std::shared_ptr<UpdaterPlugin::Table> table, Invoke call, update::CheckOptions options) {
    auto updater = update::Updater::create(updater_inputs(call.app));
    if (!updater) {
        reply(call, err(updater.error()));
        co_return;
    }
    auto offered = co_await updater->check_async(options);
    if (!offered) {
        reply(call, err(offered.error()));
        co_return;
    }
    const std::string key = window_key(call);
    if (!*offered) {
        // The window's earlier update is gone with this answer too.
        {
            std::lock_guard lk(table->mu);
            table->by_window.erase(key);
        }
        reply(call, Json(nullptr));
        co_return;
    }
    Json answer;
    {
        std::lock_guard lk(table->mu);
        // Taking the rid and storing the entry under one lock keeps rids unique and increasing: a
        // first check gives 1, the next gives 2, and a download with rid 1 then finds no pending
        // update.
        uint64_t rid = table->next_rid++;
        answer = check_answer(rid, **offered);
        table->by_window[key] = UpdaterPlugin::Pending{rid, std::move(**offered), nullptr};
    }
    reply(call, std::move(answer));
}

enum class Step { Download, Install, DownloadAndInstall };

// `event` is empty for install and when onEvent was not given.
Task<void> run_update(std::shared_ptr<UpdaterPlugin::Table> table, Invoke call, Step step, uint64_t rid,
                      std::string event) {
    const std::string key = window_key(call);
    auto pending = find_pending(*table, key, rid);
    if (!pending) {
        reply(call, err(pending.error()));
        co_return;
    }
    // For install the bytes come from the copy taken at lookup; they are null if that update was
    // never downloaded.
    std::shared_ptr<const std::string> bytes = pending->bytes;
    if (step != Step::Install) {
        // Pieces arrive on the transfer's thread, the end after the last of
        // them on a pool thread: one after the other, never at once.
        update::OnPiece on_piece;
        update::OnFinished on_finished;
        if (!event.empty()) {
            auto progress = std::make_shared<Progress>(call.app, call.window, std::move(event));
            on_piece = [progress](size_t len, std::optional<uint64_t> total) { progress->piece(len, total); };
            on_finished = [progress] { progress->finished(); };
        }
        // The download runs on the copied entry's update, so a check replacing the table's entry
        // meanwhile does not stop it.
        auto downloaded = co_await pending->update.download_async(on_piece, on_finished);
        if (!downloaded) {
            reply(call, err(downloaded.error()));
            co_return;
        }
        // download_and_install installs these fresh bytes directly without storing them in the
        // table.
        bytes = std::move(*downloaded);
        if (step == Step::Download) {
            {
                std::lock_guard lk(table->mu);
                auto it = table->by_window.find(key);
                // A check made meanwhile replaced this update; its bytes are not kept.
                if (it != table->by_window.end() && it->second.rid == rid) it->second.bytes = bytes;
            }
            reply(call, Json(nullptr));
            co_return;
        }
    }
    // Reached only by install when no earlier download stored bytes for this rid.
    if (!bytes) {
        reply(call, err("the update " + std::to_string(rid) + " has not been downloaded"));
        co_return;
    }
    auto installed = co_await pending->update.install_async(bytes);
    if (!installed) {
        reply(call, err(installed.error()));
        co_return;
    }
    {
        // Installed: the bytes are not needed again.
        std::lock_guard lk(table->mu);
        auto it = table->by_window.find(key);
        // Only bytes still under this rid are cleared; the entry itself stays, so installing the
        // same rid again answers "has not been downloaded".
        if (it != table->by_window.end() && it->second.rid == rid) it->second.bytes.reset();
    }
    reply(call, Json(nullptr));
}

}  // namespace

// Settings are taken only when config.plugins is an object with "updater"; otherwise they keep
// their defaults.
update::UpdaterInputs updater_inputs(const AppHandle& app) {
    update::UpdaterInputs in;
    const AppContext& ctx = app.context();
    if (ctx.config.plugins.is_object() && ctx.config.plugins.contains("updater"))
        in.settings = ctx.config.plugins.at("updater");
    in.version = ctx.config.version;
    // fn is captured by reference, which relies on run_on_main_sync returning only after the main
    // thread has run it.
    in.run_on_main = [app](const std::function<void()>& fn) { run_on_main_sync(app, [&fn] { fn(); }); };
    return in;
}

bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > 100) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
}

// A bytes payload is refused as a whole, reported against "headers". The members are then checked
// in the order headers, timeout, proxy, target, allowDowngrades, and the first failure is
// returned.
Result<update::CheckOptions> decode_check_options(const Invoke& call) {
    update::CheckOptions o;
    if (args::is_bytes(call.body)) return err(invalid(call, "headers", args::bytes_payload_reason(call.name, "headers")));

    if (const Json* h = args::find(call.body, "headers"); h && !h->is_null()) {
        if (!h->is_object()) return err(invalid(call, "headers", args::mismatch_reason(*h, "a map")));
        if (h->size() > kMaxHeaders) return err(invalid(call, "headers", "more than 64 headers"));
        for (const auto& [name, value] : h->items()) {
            if (!value.is_string()) return err(invalid(call, "headers", args::mismatch_reason(value, "a string")));
            const std::string v = value.get<std::string>();
            if (!valid_header_name(name)) return err(invalid(call, "headers", "a header name is not a valid token"));
            if (has_line_break(v) || v.size() > 8192) return err(invalid(call, "headers", "the value of header " + name + " is not valid"));
            o.headers.emplace_back(name, v);
        }
    }
    if (const Json* t = args::find(call.body, "timeout"); t && !t->is_null()) {
        if (!t->is_number()) return err(invalid(call, "timeout", args::mismatch_reason(*t, "a number of milliseconds")));
        // The bounds 1 to 86400000 are inclusive and fractions are truncated: 1.9 becomes 1 ms,
        // while 0.5 is refused.
        double ms = t->get<double>();
        if (!std::isfinite(ms) || ms < 1 || ms > kMaxTimeoutMs)
            return err(invalid(call, "timeout", "expected 1 to 86400000 milliseconds"));
        o.timeout = std::chrono::milliseconds(static_cast<int64_t>(ms));
    }
    auto proxy = args::optional_string(call, "proxy");
    if (!proxy) return err(proxy.error());
    if (*proxy) {
        // The proxy must parse and use one of the listed schemes; what is kept is the parser's
        // serialization, not the text given.
        auto u = url::Url::parse(**proxy);
        static const char* const schemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
        bool known = false;
        if (u)
            for (const char* s : schemes) known = known || u->scheme() == s;
        if (!known) return err(invalid(call, "proxy", "expected an http, https or socks proxy URL"));
        o.proxy = u->href();
    }
    auto target = args::optional_string(call, "target");
    if (!target) return err(target.error());
    if (*target) {
        // A target is 1 to 100 bytes with no CR, LF or NUL.
        if (target->value().empty() || target->value().size() > 100 || has_line_break(**target))
            return err(invalid(call, "target", "expected a platform key"));
        o.target = std::move(**target);
    }
    auto downgrades = args::optional_bool(call, "allowDowngrades");
    if (!downgrades) return err(downgrades.error());
    // A missing or null allowDowngrades means false.
    o.allow_downgrades = downgrades->value_or(false);
    return o;
}

// Each coroutine gets its own copy of the shared_ptr, so the table lives as long as the
// longest-running call.
UpdaterPlugin::UpdaterPlugin() : table_(std::make_shared<Table>()) {}

// check needs no rid; the other three share rid decoding, and only install takes no onEvent.
// Argument errors are answered here on the main thread, before any coroutine starts. Unknown
// commands return false.
bool UpdaterPlugin::handle(std::string_view command, Invoke& call) {
    if (command == "check") {
        auto options = decode_check_options(call);
        if (!options) return reply(call, err(options.error())), true;
        // A coroutine on the pool that holds no thread while the feed is
        // awaited (and shares the request with identical checks in flight).
        spawn_task(run_check(table_, std::move(call), std::move(*options)));
        return true;
    }
    Step step;
    if (command == "download") step = Step::Download;
    else if (command == "install") step = Step::Install;
    else if (command == "download_and_install") step = Step::DownloadAndInstall;
    else return false;
    auto rid = decode_rid(call);
    if (!rid) return reply(call, err(rid.error())), true;
    std::string event;
    if (step != Step::Install) {
        auto e = decode_event(call);
        if (!e) return reply(call, err(e.error())), true;
        event = std::move(*e);
    }
    spawn_task(run_update(table_, std::move(call), step, *rid, std::move(event)));
    return true;
}

}  // namespace shell
