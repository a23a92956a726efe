#include "shell/keyring/keyring.h"

#include "shell/base/os_error.h"
#include "shell/base/utf8.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace shell::keyring {

namespace {

// RAII owners of the GLib and libsecret handles used here.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct HashUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
struct SourceFree {
    void operator()(GSource* s) const {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceFree>;

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema x{};
        x.name = kSchemaName.data();
        // An item is the service and the account alone: one that another
        // client stored under another schema (or none) is the same item.
        x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return x;
    }();
    return &s;
}

Error no_access(std::string why) {
    return {Error::Kind::NoAccess, "Couldn't access platform secure storage: " + why};
}
Error platform(std::string why) { return {Error::Kind::Platform, "Platform secure storage failure: " + why}; }
Error not_found() { return {Error::Kind::NotFound, "No matching entry found in secure storage"}; }
Error called_off() { return {Error::Kind::CalledOff, "Platform secure storage failure: the write was called off"}; }

const char* const kCancelledText = "the keyring call was cancelled";
const char* const kClosedText = "the keyring is closed for the end of the run";
const char* const kDefaultLockedText = "the default collection is locked";
const char* const kItemLockedText = "the item is locked";

std::string message_of(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// A failure of a call on an open service: a locked or vanished collection or
// item, or a service that left the bus, is "no access"; the rest is the
// platform's.
Error from_call(const GError* e) {
    if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return no_access(kCancelledText);
    if (e && e->domain == SECRET_ERROR && (e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT))
        return no_access(message_of(e));
    if (e && e->domain == G_DBUS_ERROR &&
        (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         e->code == G_DBUS_ERROR_DISCONNECTED || e->code == G_DBUS_ERROR_NO_REPLY ||
         e->code == G_DBUS_ERROR_UNKNOWN_OBJECT))
        return no_access(message_of(e));
    if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED) return no_access(message_of(e));
    return platform(message_of(e));
}

// An item that another caller deleted between our search and our next call
// on it: it counts as never found.
bool vanished(const GError* e) {
    if (!e) return false;
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT) return true;
    // gnome-keyring answers a call on a deleted item's path with UnknownMethod.
    if (e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_UNKNOWN_OBJECT || e->code == G_DBUS_ERROR_UNKNOWN_METHOD))
        return true;
    bool gone = false;
    if (g_dbus_error_is_remote_error(e)) {
        gchar* name = g_dbus_error_get_remote_error(e);
        gone = name && (g_str_equal(name, "org.freedesktop.Secret.Error.NoSuchObject") ||
                        g_str_equal(name, "org.freedesktop.DBus.Error.UnknownObject"));
        g_free(name);
    }
    return gone;
}

bool usable(const std::string& s) { return !s.empty() && s.find('\0') == std::string::npos && is_valid_utf8(s); }

std::atomic<int64_t> g_prompt_limit_ms{std::chrono::duration_cast<std::chrono::milliseconds>(kPromptLimit).count()};

// ---- One call, as the keyring's thread carries it out ------------------------

enum class OpKind { Get, Set, Delete };
using Outcome = std::variant<std::monostate, std::string, Error>;
using Waiter = std::function<void(const Outcome&)>;

struct Op {
    OpKind kind = OpKind::Get;
    std::string service, account, secret;
    std::function<bool()> still_wanted;  // Set only; empty: always
    // False for a caller that blocks the thread of the default main context.
    bool may_prompt = true;
    // Under the broker's lock: everyone told the outcome (calls that share it).
    std::vector<Waiter> waiters;
    ObjectPtr<GCancellable> cancel{g_cancellable_new()};

    bool same_work(const Op& o) const {
        return kind == o.kind && kind != OpKind::Set && service == o.service && account == o.account &&
               may_prompt == o.may_prompt;
    }
};

thread_local bool t_on_keyring_thread = false;

// The keyring's thread and its queue. Never destroyed: its thread is
// detached and lives as long as the process.
class Broker {
public:
    Broker() : ctx_(g_main_context_new()) {}

    // Queues `op` with `done` as its first waiter, or adds `done` to the same
    // work waiting or in progress, or tells `done` at once why not.
    void submit(std::shared_ptr<Op> op, Waiter done);
    void end(std::chrono::milliseconds limit);

    // The keyring's thread only. Whether a prompt may start now (not at the
    // end of the run); then no caller that may not wait on the user is
    // queued until end_prompt.
    bool begin_prompt();
    void end_prompt();
    GMainContext* context() const { return ctx_; }
    // Items whose unlock the user refused for a deletion: reads pass them by.
    // The keyring's thread only; bounded (a few items per run at most).
    std::set<std::string> refused;

private:
    void run();
    Op* same_work_as(const Op& op);

    std::mutex mu_;
    std::condition_variable work_, idle_;
    // Waiting calls, at most kMaxWaitingCalls; the one in progress is current_.
    std::deque<std::shared_ptr<Op>> queue_;
    std::shared_ptr<Op> current_;
    bool started_ = false, ending_ = false, prompting_ = false;
    GMainContext* const ctx_;  // the thread's own; prompts and their timers run in it
};

Broker& broker() {
    static auto* b = new Broker;
    return *b;
}

Op* Broker::same_work_as(const Op& op) {
    if (current_ && current_->same_work(op)) return current_.get();
    for (auto& q : queue_)
        if (q->same_work(op)) return q.get();
    return nullptr;
}

void Broker::submit(std::shared_ptr<Op> op, Waiter done) {
    std::optional<Error> refused_now;
    {
        std::lock_guard lk(mu_);
        if (ending_) {
            refused_now = no_access(kClosedText);
        } else if (!op->may_prompt && prompting_) {
            // Its caller cannot wait on the user; the prompt may stay up for minutes.
            refused_now = no_access("an unlock prompt is waiting for the user");
        } else if (Op* same = same_work_as(*op)) {
            same->waiters.push_back(std::move(done));
            return;
        } else if (queue_.size() >= kMaxWaitingCalls) {
            refused_now = no_access("too many keyring calls are waiting");
        } else {
            if (!started_) {
                try {
                    std::thread([this] { run(); }).detach();
                    started_ = true;
                } catch (const std::system_error& e) {
                    refused_now = platform("failed to spawn thread: " + os_error_text(e.code().value()));
                }
            }
            if (!refused_now) {
                op->waiters.push_back(std::move(done));
                queue_.push_back(std::move(op));
                work_.notify_one();
                return;
            }
        }
    }
    done(*refused_now);
}

Outcome execute(Broker& b, Op& op);

void Broker::run() {
    t_on_keyring_thread = true;
    g_main_context_push_thread_default(ctx_);
    for (;;) {
        std::shared_ptr<Op> op;
        {
            std::unique_lock lk(mu_);
            work_.wait(lk, [&] { return !queue_.empty(); });
            op = std::move(queue_.front());
            queue_.pop_front();
            current_ = op;
        }
        Outcome out = execute(*this, *op);
        // Signals of the proxies this call made, queued here since, go now:
        // nothing else would ever take them out.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        std::vector<Waiter> waiters;
        {
            std::lock_guard lk(mu_);
            waiters.swap(op->waiters);
            current_.reset();
        }
        idle_.notify_all();
        for (auto& w : waiters) w(out);
    }
}

bool Broker::begin_prompt() {
    std::lock_guard lk(mu_);
    if (ending_) return false;
    prompting_ = true;
    return true;
}

void Broker::end_prompt() {
    std::lock_guard lk(mu_);
    prompting_ = false;
}

void Broker::end(std::chrono::milliseconds limit) {
    std::deque<std::shared_ptr<Op>> dropped;
    std::shared_ptr<Op> running;
    {
        std::lock_guard lk(mu_);
        ending_ = true;
        dropped.swap(queue_);
        running = current_;
    }
    if (running) {
        // Cancels its D-Bus call in progress, or ends its wait on a prompt,
        // which then dismisses the prompt (see unlock).
        g_cancellable_cancel(running->cancel.get());
        g_main_context_wakeup(ctx_);
        std::unique_lock lk(mu_);
        idle_.wait_for(lk, limit, [&] { return current_ != running; });
    }
    const Outcome closed = no_access(kClosedText);
    for (auto& op : dropped)
        for (auto& w : op->waiters) w(closed);
}

// ---- What a call does on the Secret Service ---------------------------------

struct Session {
    ObjectPtr<SecretService> service;
    ObjectPtr<SecretCollection> collection;  // the default one
    std::string collection_path;
};

std::string path_of(gpointer proxy) {
    const gchar* p = g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
    return p ? p : "";
}

bool in_default_collection(const Session& s, SecretItem* item) {
    const std::string p = path_of(item);
    return p.size() > s.collection_path.size() && p.compare(0, s.collection_path.size(), s.collection_path) == 0 &&
           p[s.collection_path.size()] == '/';
}

const char* locked_text(const Session& s, SecretItem* item) {
    return in_default_collection(s, item) ? kDefaultLockedText : kItemLockedText;
}

enum class Unlock { Done, NotAllowed, Refused, TimedOut, Cancelled };

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr int kDismissTimeoutMs = 5000;

// Asks the Secret Service to unlock `objects` (collections or items) in one
// go and, when it needs the user, shows its prompt and waits for the answer
// for the prompt limit at most, or until the call is cancelled; then the
// prompt is dismissed, which takes it down. The Secret Service's own D-Bus
// calls (Unlock, Prompt, Completed, Dismiss), on the keyring's thread and its
// context: libsecret's cancellation of a prompt in its first moments loses
// the prompt's answer.
Unlock unlock(Broker& b, const Session& s, const std::vector<gpointer>& objects, Op& op) {
    if (!op.may_prompt) return Unlock::NotAllowed;
    GDBusProxy* proxy = G_DBUS_PROXY(s.service.get());
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    const gchar* name = g_dbus_proxy_get_name(proxy);
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (gpointer o : objects) g_variant_builder_add(&paths, "o", path_of(o).c_str());
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, name, kServicePath, "org.freedesktop.Secret.Service", "Unlock",
                                                 g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, op.cancel.get(), &raw));
    ErrorPtr e(raw);
    if (!reply) return g_cancellable_is_cancelled(op.cancel.get()) ? Unlock::Cancelled : Unlock::Refused;
    VariantPtr unlocked_now(g_variant_get_child_value(reply.get(), 0));
    const gchar* prompt = nullptr;
    g_variant_get_child(reply.get(), 1, "&o", &prompt);
    const std::string prompt_path = prompt ? prompt : "/";
    if (prompt_path == "/")
        return g_variant_n_children(unlocked_now.get()) >= objects.size() ? Unlock::Done : Unlock::Refused;

    auto dismiss = [&] {
        VariantPtr r(g_dbus_connection_call_sync(bus, name, prompt_path.c_str(), "org.freedesktop.Secret.Prompt",
                                                 "Dismiss", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 kDismissTimeoutMs, nullptr, nullptr));
        // The dismissal must leave the process even if it ends right after.
        (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    };
    if (!b.begin_prompt()) {
        dismiss();
        return Unlock::Cancelled;
    }
    struct Wait {
        bool completed = false, dismissed = false, timed_out = false;
        size_t unlocked = 0;
    } w;
    // Delivered in the thread's own context, which the loop below runs.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, name, "org.freedesktop.Secret.Prompt", "Completed", prompt_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
            auto* w = static_cast<Wait*>(p);
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(bv)"))) return;
            gboolean dismissed = FALSE;
            GVariant* result = nullptr;
            g_variant_get(params, "(bv)", &dismissed, &result);
            VariantPtr owned(result);
            w->completed = true;
            w->dismissed = dismissed;
            if (result && g_variant_is_of_type(result, G_VARIANT_TYPE("ao"))) w->unlocked = g_variant_n_children(result);
        },
        &w, nullptr);
    g_dbus_connection_call(bus, name, prompt_path.c_str(), "org.freedesktop.Secret.Prompt", "Prompt",
                           g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr,
                           nullptr);
    SourcePtr timer(g_timeout_source_new(static_cast<guint>(g_prompt_limit_ms.load())));
    g_source_set_callback(
        timer.get(),
        [](gpointer p) -> gboolean {
            static_cast<Wait*>(p)->timed_out = true;
            return G_SOURCE_REMOVE;
        },
        &w, nullptr);
    g_source_attach(timer.get(), b.context());
    // A cancel (the end of the run) wakes the context up (Broker::end).
    while (!w.completed && !w.timed_out && !g_cancellable_is_cancelled(op.cancel.get()))
        g_main_context_iteration(b.context(), TRUE);
    timer.reset();
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    const bool cancelled = !w.completed && !w.timed_out;
    if (!w.completed) dismiss();
    b.end_prompt();
    if (w.completed && !w.dismissed && w.unlocked >= objects.size()) return Unlock::Done;
    if (w.timed_out) return Unlock::TimedOut;
    if (cancelled) return Unlock::Cancelled;
    return Unlock::Refused;
}

Error unlock_failure(Unlock u, const char* locked) {
    if (u == Unlock::Cancelled) return no_access(kCancelledText);
    std::string text = locked;
    if (u == Unlock::TimedOut)
        text += " (the unlock prompt was not answered within " + std::to_string(g_prompt_limit_ms.load() / 1000) +
                " seconds)";
    return no_access(text);
}

HashPtr attributes(const Op& op) {
    HashPtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(t.get(), g_strdup("service"), g_strdup(op.service.c_str()));
    g_hash_table_insert(t.get(), g_strdup("account"), g_strdup(op.account.c_str()));
    return t;
}

// The items for the service and account in every collection, locked ones
// included, nothing unlocked and no secret loaded.
std::variant<ItemListPtr, Error> find_items(const Session& s, const Op& op) {
    auto attrs = attributes(op);
    for (int attempt = 0;; ++attempt) {
        GError* raw = nullptr;
        ItemListPtr items(secret_service_search_sync(s.service.get(), schema(), attrs.get(), SECRET_SEARCH_ALL,
                                                     op.cancel.get(), &raw));
        ErrorPtr e(raw);
        if (!e) return items;
        if (!vanished(e.get()) || attempt == 3) return from_call(e.get());
    }
}

std::vector<SecretItem*> items_of(const ItemListPtr& list) {
    std::vector<SecretItem*> out;
    for (GList* l = list.get(); l; l = l->next) out.push_back(static_cast<SecretItem*>(l->data));
    return out;
}

Outcome read(Broker& b, const Session& s, Op& op) {
    // An item deleted by another caller between the search and the loading of
    // its secret is searched for again; one that stays gone was not found.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto found = find_items(s, op);
        if (auto* e = std::get_if<Error>(&found)) return *e;
        const auto items = items_of(std::get<ItemListPtr>(found));
        // An unlocked item first: a locked duplicate is never a reason to prompt.
        SecretItem* pick = nullptr;
        for (auto* item : items)
            if (!secret_item_get_locked(item)) {
                pick = item;
                break;
            }
        if (!pick) {
            for (auto* item : items)
                if (!b.refused.count(path_of(item))) {
                    pick = item;
                    break;
                }
            if (!pick) return not_found();
            if (auto u = unlock(b, s, {pick}, op); u != Unlock::Done) return unlock_failure(u, locked_text(s, pick));
        }
        GError* raw = nullptr;
        gboolean loaded = secret_item_load_secret_sync(pick, op.cancel.get(), &raw);
        ErrorPtr e(raw);
        if (!loaded) {
            if (vanished(e.get())) continue;
            return from_call(e.get());
        }
        ValuePtr value(secret_item_get_secret(pick));
        if (!value) continue;
        gsize len = 0;
        const gchar* bytes = secret_value_get(value.get(), &len);
        std::string text(bytes ? bytes : "", bytes ? len : 0);
        if (!is_valid_utf8(text)) return Error{Error::Kind::BadEncoding, "Data is not UTF-8 encoded"};
        return text;
    }
    return not_found();
}

// Deletes `item`; one that is gone already counts as deleted.
std::optional<Error> delete_item(SecretItem* item, Op& op) {
    GError* raw = nullptr;
    gboolean ok = secret_item_delete_sync(item, op.cancel.get(), &raw);
    ErrorPtr e(raw);
    if (!ok && !vanished(e.get())) return from_call(e.get());
    return std::nullopt;
}

Outcome remove(Broker& b, const Session& s, Op& op) {
    auto found = find_items(s, op);
    if (auto* e = std::get_if<Error>(&found)) return *e;
    const auto items = items_of(std::get<ItemListPtr>(found));
    if (items.empty()) return not_found();
    std::vector<gpointer> locked;
    for (auto* item : items) {
        if (secret_item_get_locked(item)) {
            locked.push_back(item);
            continue;
        }
        if (auto e = delete_item(item, op)) return *e;
    }
    if (!locked.empty()) {
        const Unlock u = unlock(b, s, locked, op);
        if (u != Unlock::Done) {
            // The user said no (or did not answer): this run leaves them be.
            if (u == Unlock::Refused || u == Unlock::TimedOut)
                for (auto* item : locked)
                    if (b.refused.size() < 64) b.refused.insert(path_of(item));
            Error e = unlock_failure(u, locked_text(s, static_cast<SecretItem*>(locked.front())));
            if (locked.size() < items.size())
                e.description += " (" + std::to_string(locked.size()) + " of " + std::to_string(items.size()) +
                                 " items kept)";
            return e;
        }
        for (auto* item : locked)
            if (auto e = delete_item(static_cast<SecretItem*>(item), op)) return *e;
    }
    for (auto* item : items) b.refused.erase(path_of(item));
    return std::monostate{};
}

bool wanted(const Op& op) { return !op.still_wanted || op.still_wanted(); }

Outcome write(Broker& b, const Session& s, Op& op) {
    if (!wanted(op)) return called_off();
    ValuePtr value(secret_value_new(op.secret.data(), static_cast<gssize>(op.secret.size()), "text/plain"));
    // An item for the service and account, whoever stored it and wherever,
    // gets the new secret; further ones (two clients racing, or another
    // collection) go, so one item remains. Locked ones are unlocked first, in
    // one prompt: otherwise one could be neither written nor removed.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto found = find_items(s, op);
        if (auto* e = std::get_if<Error>(&found)) return *e;
        const auto items = items_of(std::get<ItemListPtr>(found));
        if (items.empty()) break;
        std::vector<gpointer> locked;
        for (auto* item : items)
            if (secret_item_get_locked(item)) locked.push_back(item);
        if (!locked.empty()) {
            if (auto u = unlock(b, s, locked, op); u != Unlock::Done) {
                Error e = unlock_failure(u, locked_text(s, static_cast<SecretItem*>(locked.front())));
                if (items.size() > 1) e.description += "; nothing was written";
                return e;
            }
            if (!wanted(op)) return called_off();
        }
        SecretItem* target = items.front();
        for (auto* item : items)
            if (in_default_collection(s, item)) {
                target = item;
                break;
            }
        GError* raw = nullptr;
        gboolean set = secret_item_set_secret_sync(target, value.get(), op.cancel.get(), &raw);
        ErrorPtr e(raw);
        if (!set) {
            if (vanished(e.get())) continue;
            return from_call(e.get());
        }
        for (auto* item : items) {
            b.refused.erase(path_of(item));
            if (item == target) continue;
            if (auto failed = delete_item(item, op))
                return platform("the secret is stored, but a second item for the service and account could not be removed: " +
                                failed->description);
        }
        return std::monostate{};
    }
    if (secret_collection_get_locked(s.collection.get())) {
        if (auto u = unlock(b, s, {s.collection.get()}, op); u != Unlock::Done)
            return unlock_failure(u, kDefaultLockedText);
        if (!wanted(op)) return called_off();
    }
    auto attrs = attributes(op);
    const std::string label = "Password for '" + op.account + "' on '" + op.service + "'";
    // Replacing an item that a concurrent deletion just removed trips over its
    // old path; the next attempt creates it afresh.
    for (int attempt = 0;; ++attempt) {
        GError* raw = nullptr;
        ObjectPtr<SecretItem> item(secret_item_create_sync(s.collection.get(), schema(), attrs.get(), label.c_str(),
                                                           value.get(), SECRET_ITEM_CREATE_REPLACE, op.cancel.get(),
                                                           &raw));
        ErrorPtr e(raw);
        if (item) return std::monostate{};
        if (!vanished(e.get()) || attempt == 3) return from_call(e.get());
    }
}

// A fresh connection to the Secret Service and its default collection, which
// must exist; nothing is unlocked here.
Outcome execute(Broker& b, Op& op) {
    GError* raw = nullptr;
    ObjectPtr<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                              op.cancel.get(), &raw));
    ErrorPtr e(raw);
    if (!service) {
        if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return no_access(kCancelledText);
        return no_access(message_of(e.get()));
    }
    raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, op.cancel.get(), &raw));
    e.reset(raw);
    if (e) return from_call(e.get());
    if (!collection) return no_access("the default collection does not exist");
    Session s{std::move(service), std::move(collection), {}};
    s.collection_path = path_of(s.collection.get());
    switch (op.kind) {
        case OpKind::Get:
            return read(b, s, op);
        case OpKind::Set:
            return write(b, s, op);
        case OpKind::Delete:
            return remove(b, s, op);
    }
    return platform("unknown call");
}

// ---- The callers' side ----------------------------------------------------------

std::shared_ptr<Op> make_op(OpKind kind, const Entry& entry, bool may_prompt) {
    auto op = std::make_shared<Op>();
    op->kind = kind;
    op->service = entry.service();
    op->account = entry.account();
    op->may_prompt = may_prompt;
    return op;
}

// A blocking caller may wait on a prompt unless it holds the thread that runs
// the default main context (the interface's).
bool caller_may_prompt() { return !g_main_context_is_owner(g_main_context_default()); }

Outcome call_and_wait(std::shared_ptr<Op> op) {
    if (t_on_keyring_thread) return platform("a blocking keyring call from the keyring's own thread");
    auto result = std::make_shared<std::promise<Outcome>>();
    auto future = result->get_future();
    broker().submit(std::move(op), [result](const Outcome& o) { result->set_value(o); });
    return future.get();
}

std::variant<std::monostate, Error> as_done(const Outcome& o) {
    if (auto* e = std::get_if<Error>(&o)) return *e;
    return std::monostate{};
}

std::variant<std::string, Error> as_read(const Outcome& o) {
    if (auto* e = std::get_if<Error>(&o)) return *e;
    if (auto* s = std::get_if<std::string>(&o)) return *s;
    return platform("no secret in the answer");
}

}  // namespace

std::variant<Entry, Error> Entry::open(std::string service, std::string account) {
    if (!usable(service)) return Error{Error::Kind::Invalid, "invalid keyring entry: unusable service name"};
    if (!usable(account)) return Error{Error::Kind::Invalid, "invalid keyring entry: unusable account name"};
    return Entry(std::move(service), std::move(account));
}

std::variant<std::monostate, Error> Entry::set_password(std::string_view secret) const {
    return set_password_if(secret, {});
}

std::variant<std::monostate, Error> Entry::set_password_if(std::string_view secret,
                                                           std::function<bool()> still_wanted) const {
    auto op = make_op(OpKind::Set, *this, caller_may_prompt());
    op->secret = std::string(secret);
    op->still_wanted = std::move(still_wanted);
    return as_done(call_and_wait(std::move(op)));
}

std::variant<std::string, Error> Entry::get_password() const {
    return as_read(call_and_wait(make_op(OpKind::Get, *this, caller_may_prompt())));
}

std::variant<std::monostate, Error> Entry::delete_password() const {
    return as_done(call_and_wait(make_op(OpKind::Delete, *this, caller_may_prompt())));
}

// Nobody blocks on these, so they may wait on a prompt whichever thread asks.
void Entry::get_password_async(ReadDone done) const {
    broker().submit(make_op(OpKind::Get, *this, true), [done = std::move(done)](const Outcome& o) { done(as_read(o)); });
}

void Entry::delete_password_async(Done done) const {
    broker().submit(make_op(OpKind::Delete, *this, true),
                    [done = std::move(done)](const Outcome& o) { done(as_done(o)); });
}

void end_pending_calls(std::chrono::milliseconds limit) { broker().end(limit); }

void set_prompt_limit_for_tests(std::chrono::milliseconds limit) { g_prompt_limit_ms = limit.count(); }

}  // namespace shell::keyring
