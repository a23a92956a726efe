#include "shell/keyring/keyring.h"

#include "shell/base/utf8.h"

#include <libsecret/secret.h>

#include <memory>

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

std::string message_of(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// A failure of a call on an open service: a locked or vanished collection or
// item, or a service that left the bus, is "no access"; the rest is the
// platform's.
Error from_call(const GError* e) {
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

// Whether this thread may wait on an unlock prompt: never the thread that
// runs the default main context (the interface's), which must not wait on
// the user. A prompt is the desktop's own dialog, shown by the Secret Service.
bool may_prompt() { return !g_main_context_is_owner(g_main_context_default()); }

// Asks the Secret Service to unlock `object` (a collection or an item),
// which shows the desktop's prompt and waits for the user. True when it is
// unlocked then; false when the prompt was dismissed, no prompter answered,
// or this thread may not prompt.
bool unlock(SecretService* service, gpointer object) {
    if (!may_prompt()) return false;
    GList objects{object, nullptr, nullptr};
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    gint n = secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &raw);
    ErrorPtr e(raw);
    g_list_free_full(unlocked, g_object_unref);
    return n > 0;
}

// A fresh connection to the Secret Service with its default collection, which
// must exist and be unlocked; a locked one is unlocked through the desktop's
// prompt where the calling thread may wait for it.
struct Session {
    ObjectPtr<SecretService> service;
    ObjectPtr<SecretCollection> collection;
};

std::variant<Session, Error> open_session() {
    GError* raw = nullptr;
    ObjectPtr<SecretService> service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                              SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr e(raw);
    if (!service) return no_access(message_of(e.get()));
    raw = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    e.reset(raw);
    if (e) return from_call(e.get());
    if (!collection) return no_access("the default collection does not exist");
    if (secret_collection_get_locked(collection.get()) && !unlock(service.get(), collection.get()))
        return no_access("the default collection is locked");
    return Session{std::move(service), std::move(collection)};
}

// An item found locked (in a collection of its own, say) is unlocked the same way.
bool usable_item(const Session& session, SecretItem* item) {
    return !secret_item_get_locked(item) || unlock(session.service.get(), item);
}

HashPtr attributes(const Entry& entry) {
    HashPtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(t.get(), g_strdup("service"), g_strdup(entry.service().c_str()));
    g_hash_table_insert(t.get(), g_strdup("account"), g_strdup(entry.account().c_str()));
    return t;
}

bool usable(const std::string& s) { return !s.empty() && s.find('\0') == std::string::npos && is_valid_utf8(s); }

std::variant<ItemListPtr, Error> find_items(const Session& session, const Entry& entry, SecretSearchFlags flags) {
    auto attrs = attributes(entry);
    // A search that loads secrets can trip over an item deleted meanwhile;
    // the next search no longer finds it.
    for (int attempt = 0;; ++attempt) {
        GError* raw = nullptr;
        ItemListPtr items(secret_service_search_sync(session.service.get(), schema(), attrs.get(), flags, nullptr, &raw));
        ErrorPtr e(raw);
        if (!e) return items;
        if (!vanished(e.get()) || attempt == 3) return from_call(e.get());
    }
}

}  // namespace

std::variant<Entry, Error> Entry::open(std::string service, std::string account) {
    if (!usable(service)) return Error{Error::Kind::Invalid, "invalid keyring entry: unusable service name"};
    if (!usable(account)) return Error{Error::Kind::Invalid, "invalid keyring entry: unusable account name"};
    return Entry(std::move(service), std::move(account));
}

std::variant<std::monostate, Error> Entry::set_password(std::string_view secret) const {
    auto s = open_session();
    if (auto* e = std::get_if<Error>(&s)) return *e;
    auto& session = std::get<Session>(s);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // An item for the service and account, whoever stored it, gets the new
    // secret; further ones (two clients racing) go, so one item remains.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto found = find_items(session, *this, SECRET_SEARCH_ALL);
        if (auto* e = std::get_if<Error>(&found)) return *e;
        GList* items = std::get<ItemListPtr>(found).get();
        if (!items) break;
        auto* first = static_cast<SecretItem*>(items->data);
        if (!usable_item(session, first)) return no_access("the item is locked");
        GError* raw = nullptr;
        gboolean set = secret_item_set_secret_sync(first, value.get(), nullptr, &raw);
        ErrorPtr e(raw);
        if (!set) {
            if (vanished(e.get())) continue;
            return from_call(e.get());
        }
        for (GList* l = items->next; l; l = l->next) {
            auto* extra = static_cast<SecretItem*>(l->data);
            GError* del_raw = nullptr;
            if (!secret_item_get_locked(extra)) (void)secret_item_delete_sync(extra, nullptr, &del_raw);
            ErrorPtr del_e(del_raw);
        }
        return std::monostate{};
    }
    auto attrs = attributes(*this);
    const std::string label = "Password for '" + account_ + "' on '" + service_ + "'";
    // Replacing an item that a concurrent deletion just removed trips over its
    // old path; the next attempt creates it afresh.
    for (int attempt = 0;; ++attempt) {
        GError* raw = nullptr;
        ObjectPtr<SecretItem> item(secret_item_create_sync(session.collection.get(), schema(), attrs.get(),
                                                           label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                           nullptr, &raw));
        ErrorPtr e(raw);
        if (item) return std::monostate{};
        if (!vanished(e.get()) || attempt == 3) return from_call(e.get());
    }
}

std::variant<std::string, Error> Entry::get_password() const {
    auto s = open_session();
    if (auto* e = std::get_if<Error>(&s)) return *e;
    // An item deleted by another caller between the search and the loading of
    // its secret is searched for again; one that stays gone was not found.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto found = find_items(std::get<Session>(s), *this, SECRET_SEARCH_ALL);
        if (auto* e = std::get_if<Error>(&found)) return *e;
        GList* items = std::get<ItemListPtr>(found).get();
        if (!items) break;
        auto* item = static_cast<SecretItem*>(items->data);
        if (!usable_item(std::get<Session>(s), item)) return no_access("the item is locked");
        GError* raw = nullptr;
        gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
        ErrorPtr e(raw);
        if (!loaded) {
            if (vanished(e.get())) continue;
            return from_call(e.get());
        }
        ValuePtr value(secret_item_get_secret(item));
        if (!value) continue;
        gsize len = 0;
        const gchar* bytes = secret_value_get(value.get(), &len);
        std::string text(bytes ? bytes : "", bytes ? len : 0);
        if (!is_valid_utf8(text)) return Error{Error::Kind::BadEncoding, "Data is not UTF-8 encoded"};
        return text;
    }
    return Error{Error::Kind::NotFound, "No matching entry found in secure storage"};
}

std::variant<std::monostate, Error> Entry::delete_password() const {
    auto s = open_session();
    if (auto* e = std::get_if<Error>(&s)) return *e;
    auto found = find_items(std::get<Session>(s), *this, SECRET_SEARCH_ALL);
    if (auto* e = std::get_if<Error>(&found)) return *e;
    GList* items = std::get<ItemListPtr>(found).get();
    if (!items) return Error{Error::Kind::NotFound, "No matching entry found in secure storage"};
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (!usable_item(std::get<Session>(s), item)) return no_access("the item is locked");
        GError* raw = nullptr;
        gboolean ok = secret_item_delete_sync(item, nullptr, &raw);
        ErrorPtr e(raw);
        if (!ok && !vanished(e.get())) return from_call(e.get());
    }
    return std::monostate{};
}

}  // namespace shell::keyring
