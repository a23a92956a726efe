/*
 * Opens URLs and reveals files for the opener plugin. A page's open_url goes through
 * check_page_url against the global scope "opener", then open_url hands the serialized URL to
 * GIO's default handler. reveal_item_in_dir validates the paths, then reveal_items runs a chain of
 * asynchronous callbacks: the session bus is fetched, ShowItems is called on the file manager
 * service, and a failure at either step falls back to opening the first path's parent folder. A
 * heap RevealRequest carries the paths and the completion through the chain, owned by whichever
 * callback currently runs.
 */
#include "shell/plugins/opener.h"

#include "shell/core/app_context.h"
#include "shell/bridge/args.h"
#include "shell/bridge/command.h"
#include "shell/url/url.h"
#include "shell/url/url_pattern.h"

#include <gio/gio.h>

#include <memory>

namespace shell::opener {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A scope value counts only when it is a map with a string "url"; any other shape neither allows
// nor denies.
bool value_matches(const Json& value, std::string_view url) {
    if (!value.is_object()) return false;
    auto it = value.find("url");
    if (it == value.end() || !it->is_string()) return false;
    return url::WildcardPattern(it->get<std::string>()).matches(url);
}

// GFile builds the URI, escaping the path as needed; an empty string comes back if no URI is
// produced.
std::string file_uri(const std::string& path) {
    GFile* f = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(f);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(f);
    return out;
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/" (slash at 0), and a path without a slash also gives
// "/".
std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

struct RevealRequest {
    std::vector<std::string> paths;
    std::function<void(Result<void>)> done;
};

// The result of opening the parent folder becomes the reveal's result. front() needs at least one
// path; reveal_paths ensures that for page calls.
void reveal_fallback(std::unique_ptr<RevealRequest> req) {
    // Without a file manager service, open the folder that holds the item.
    auto r = open_url(file_uri(parent_of(req->paths.front())));
    req->done(std::move(r));
}

// A successful ShowItems completes the reveal; any D-Bus error, such as no service on the bus or
// no answer within the 5000 ms timeout, goes to the fallback. ErrorPtr frees the GError on every
// path.
void on_show_items(GObject* source, GAsyncResult* res, gpointer user) {
    std::unique_ptr<RevealRequest> req(static_cast<RevealRequest*>(user));
    GError* raw = nullptr;
    GVariant* ret = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw);
    ErrorPtr e(raw);
    if (ret) {
        g_variant_unref(ret);
        req->done({});
        return;
    }
    reveal_fallback(std::move(req));
}

void on_bus(GObject*, GAsyncResult* res, gpointer user) {
    std::unique_ptr<RevealRequest> req(static_cast<RevealRequest*>(user));
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_finish(res, &raw);
    ErrorPtr e(raw);
    if (!bus) return reveal_fallback(std::move(req));
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    // The call's arguments "(ass)" are the list of file URIs and an empty second string.
    for (const auto& p : req->paths) g_variant_builder_add(&uris, "s", file_uri(p).c_str());
    // req.release() hands the request to on_show_items, which takes ownership again.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items, req.release());
    g_object_unref(bus);
}

// Uses "paths" when that key is present, otherwise the single "path". Each path must start with
// '/' and exist when checked: {"path": "docs/a"} is refused as not absolute, and an empty list as
// no path.
Result<std::vector<std::string>> reveal_paths(const Invoke& call) {
    std::vector<std::string> paths;
    if (args::find(call.body, "paths")) {
        auto list = args::strings(call, "paths");
        if (!list) return err(list.error());
        paths = std::move(*list);
    } else {
        auto one = args::string(call, "path");
        if (!one) return err(one.error());
        paths.push_back(std::move(*one));
    }
    if (paths.empty()) return err("no path to reveal");
    for (const auto& p : paths) {
        if (p.empty() || p.front() != '/') return err("the path to reveal must be absolute: " + p);
        if (!g_file_test(p.c_str(), G_FILE_TEST_EXISTS)) return err("no such file or folder: " + p);
    }
    return paths;
}

}  // namespace

// The error carries GIO's message, or a fixed text when the launch failed without a GError.
Result<void> open_url(std::string_view url) {
    std::string u(url);
    GError* raw = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &raw);
    ErrorPtr e(raw);
    if (!ok) return err("failed to open " + u + ": " + (e ? e->message : "no application for it"));
    return {};
}

// Deny values are checked before allow values, so a URL matching both is refused. The href that is
// matched is also what is returned and opened.
Result<std::string> check_page_url(const acl::Scope* scope, std::string_view url, const Json* with) {
    if (with && !with->is_null())
        return err("opening a URL with a named application is not allowed");
    auto parsed = url::Url::parse(url);
    if (!parsed) return err("invalid URL `" + std::string(url) + "`: " + parsed.error());
    // What is matched is what will be opened: the parser's serialization.
    const std::string& href = parsed->href();
    bool allowed = false;
    if (scope) {
        for (const auto& v : scope->deny)
            if (value_matches(v, href)) return err("the URL " + href + " is not allowed to be opened");
        for (const auto& v : scope->allow)
            if (value_matches(v, href)) {
                allowed = true;
                break;
            }
    }
    // A null scope or one without a matching allow value refuses every URL.
    if (!allowed) return err("the URL " + href + " is not allowed to be opened");
    return href;
}

void reveal_items(std::vector<std::string> absolute_paths, std::function<void(Result<void>)> done) {
    auto* req = new RevealRequest{std::move(absolute_paths), std::move(done)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, req);
}

}  // namespace shell::opener

namespace shell {

// `return reply(...), true` answers the call and still reports the command as handled, so errors
// never fall through to other plugins.
bool OpenerPlugin::handle(std::string_view command, Invoke& call) {
    using namespace opener;
    if (command == "open_url") {
        auto u = args::string(call, "url");
        if (!u) return reply(call, err(u.error())), true;
        const acl::Resolved& acl = call.app.context().acl;
        auto it = acl.global_scopes.find("opener");
        auto href = check_page_url(it == acl.global_scopes.end() ? nullptr : &it->second, *u,
                                   args::find(call.body, "with"));
        if (!href) return reply(call, err(href.error())), true;
        auto opened = open_url(*href);
        reply(call, opened ? Result<Json>(Json(nullptr)) : Result<Json>(err(opened.error())));
        return true;
    }
    if (command == "reveal_item_in_dir") {
        auto paths = reveal_paths(call);
        if (!paths) return reply(call, err(paths.error())), true;
        // The call is moved into a shared_ptr so the completion, which runs after handle()
        // returns, can answer it and stay copyable as a std::function.
        auto pending = std::make_shared<Invoke>(std::move(call));
        reveal_items(std::move(*paths), [pending](Result<void> r) {
            reply(*pending, r ? Result<Json>(Json(nullptr)) : Result<Json>(err(r.error())));
        });
        return true;
    }
    return false;
}

}  // namespace shell
