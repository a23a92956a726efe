#include "shell/http/proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

namespace shell::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

// After a cancel, how long the resolver gets to say it stopped. GIO's
// resolvers answer a cancel at once (a D-Bus call to the PAC runner, a task
// on GIO's worker threads that returns on cancel); one that does not is left
// behind rather than holding the request past its deadline.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

// One lookup's answer, filled by its callback on the thread that waits.
struct Lookup {
    bool done = false;
    gchar** proxies = nullptr;
    ~Lookup() { g_strfreev(proxies); }
};

void on_lookup_done(GObject* resolver, GAsyncResult* result, gpointer data) {
    auto* lookup = static_cast<Lookup*>(data);
    GError* error = nullptr;
    lookup->proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(resolver), result, &error);
    if (error) g_error_free(error);  // a failed lookup means a direct connection
    lookup->done = true;
}

gboolean on_timer(gpointer fired) {
    *static_cast<bool*>(fired) = true;
    return G_SOURCE_REMOVE;
}

// Runs `context` until the lookup is done or `until` has come; whether it is done.
bool run_until(GMainContext* context, const Lookup& lookup, std::optional<Clock::time_point> until) {
    bool fired = false;
    GSource* timer = nullptr;
    if (until) {
        // Rounded up: the timer never ends the wait before `until`.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timer = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(ms, 0, UINT_MAX)));
        g_source_set_callback(timer, on_timer, &fired, nullptr);
        g_source_attach(timer, context);
    }
    while (!lookup.done && !fired) g_main_context_iteration(context, TRUE);
    if (timer) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return lookup.done;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// GIO's SOCKS proxies (its own client's meaning) in curl's names: the proxy
// resolves the host name. curl's socks5 and socks4 would resolve it here,
// which fails where only the proxy can (and tells the local resolver where
// the user goes).
std::string as_gio_means(std::string proxy) {
    const size_t sep = proxy.find("://");
    if (sep == std::string::npos) return proxy;
    const std::string scheme = lower(std::string_view(proxy).substr(0, sep));
    if (scheme == "socks" || scheme == "socks5") return "socks5h" + proxy.substr(sep);
    if (scheme == "socks4") return "socks4a" + proxy.substr(sep);
    return proxy;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

DesktopProxy desktop_proxy_for(const std::string& url, std::optional<Clock::time_point> deadline) {
    // Taken before the private context is pushed: the resolver is made on
    // first use and watches the desktop's settings from the context that is
    // current then, which must be the default one, not a context that ends
    // with this lookup.
    GProxyResolver* resolver = g_proxy_resolver_get_default();

    // The lookup runs on a context of its own, iterated here alone, so the
    // wait is this thread's and ends at the deadline; the callback can only
    // run on this thread while it iterates.
    ContextPtr context(g_main_context_new());
    CancellablePtr cancel(g_cancellable_new());
    auto lookup = std::make_unique<Lookup>();
    g_main_context_push_thread_default(context.get());
    g_proxy_resolver_lookup_async(resolver, url.c_str(), cancel.get(), on_lookup_done, lookup.get());
    bool answered = run_until(context.get(), *lookup, deadline);
    const bool cancelled = !answered;
    if (cancelled) {
        g_cancellable_cancel(cancel.get());
        answered = run_until(context.get(), *lookup, Clock::now() + kCancelGrace);
    }
    g_main_context_pop_thread_default(context.get());

    DesktopProxy out;
    if (cancelled) {
        // Unanswered, the callback still holds `lookup`; it can never run now
        // (nothing iterates the context again), so the few bytes stay with it.
        if (!answered) (void)lookup.release();
        out.outcome = DesktopProxy::Outcome::Deadline;
        return out;
    }
    gchar** proxies = lookup->proxies;
    if (proxies && proxies[0] && std::string_view(proxies[0]) != "direct://") out.url = as_gio_means(proxies[0]);
    return out;
}

std::string without_proxy_credentials(std::string text, std::string_view proxy) {
    // The user-info as any URL reader might take it: from the scheme's end
    // (or the start) to the last "@", whatever lies between (a password may
    // hold a space, a slash or another "@").
    const size_t sep = proxy.find("://");
    const size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    const size_t at = proxy.rfind('@');
    if (at == std::string_view::npos || at < start) return text;
    const std::string shown = std::string(proxy.substr(0, start)) + "***" + std::string(proxy.substr(at));
    replace_all(text, proxy, shown);
    replace_all(text, proxy.substr(start, at - start), "***");
    return text;
}

}  // namespace shell::http::detail
