#include "shell/app/builder.h"

#include "shell/base/executable.h"
#include "shell/base/file_io.h"

#include "shell/core/app_core.h"
#include "shell/assets/page_server.h"
#include "shell/bridge/bridge.h"
#include "shell/keyring/keyring.h"
#include "shell/plugins/deep_link.h"
#include "shell/window/gtk_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <utility>
#include <unistd.h>

namespace shell {

namespace {

struct RunState {
    AppCore* core;
    std::shared_ptr<AppCore> owner;
    bool activated = false;
    bool ready = false;  // plugins initialised and setup done
};

// Serves the embedded assets under the shell's own page scheme.
void on_page_request(WebKitURISchemeRequest* request, gpointer user) {
    auto* core = static_cast<AppCore*>(user);
    const char* path = webkit_uri_scheme_request_get_path(request);
    PageResponse r = serve_embedded(core->context, path ? path : "/");
    GBytes* body = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void on_startup(GApplication* gapp, RunState* st) {
    AppCore* core = st->core;
    core->attach_view = bridge_attach;
    core->web_context = webkit_web_context_new();
    // Before any web process starts: the bridge's extension is loaded into each.
    webkit_web_context_set_web_extensions_directory(core->web_context, bridge_extension_dir().c_str());
    webkit_web_context_register_uri_scheme(core->web_context, std::string(kPageScheme).c_str(), on_page_request, core,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(core->web_context),
                                                          std::string(kPageScheme).c_str());

    // Quit ends the process at once: no window receives a close request.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                         g_application_quit(G_APPLICATION(app));
                     }),
                     gapp);
    g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(quit));
    g_object_unref(quit);
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(GTK_APPLICATION(gapp), "app.quit", accels);
    GMenu* menu = g_menu_new();
    g_menu_append(menu, "Quit", "app.quit");
    gtk_application_set_app_menu(GTK_APPLICATION(gapp), G_MENU_MODEL(menu));
    g_object_unref(menu);
}

void fail_setup(AppCore* core, const std::string& text) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", text.c_str());
    core->exit_status = 101;
    g_application_quit(G_APPLICATION(core->gtk_app));
}

// A second launch, or a link handed over, brings the application's window forward.
void present_active_window(AppCore* core) {
    if (GtkWindow* w = gtk_application_get_active_window(core->gtk_app)) gtk_window_present(w);
}

void on_activate(GApplication*, RunState* st) {
    if (st->activated) {  // a second launch only hands over to this instance
        present_active_window(st->core);
        return;
    }
    st->activated = true;
    AppCore* core = st->core;
    AppHandle app(st->owner);
    for (auto& p : core->plugins) {
        if (auto r = p->initialize(app); !r) {
            fail_setup(core, r.error());
            return;
        }
    }
    if (core->setup) {
        if (auto r = core->setup(app); !r) {
            fail_setup(core, r.error());
            return;
        }
    }
    st->ready = true;
}

// The links the application was started with, or that a second process (or any
// caller on the session bus) handed over. Setup runs first, so the listeners it
// registers see the links that started the application.
void on_open(GApplication* gapp, GFile** files, gint n, gchar*, RunState* st) {
    on_activate(gapp, st);
    if (!st->ready) return;
    std::vector<std::string> items;
    for (gint i = 0; i < n; ++i) {
        char* uri = g_file_get_uri(files[i]);
        if (uri) items.emplace_back(uri);
        g_free(uri);
    }
    if (st->core->open_urls) st->core->open_urls(AppHandle(st->owner), items);
}

}  // namespace

Builder::Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
    plugins_.push_back(std::move(p));
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler h) {
    invoke_ = std::move(h);
    return *this;
}
Builder& Builder::setup(std::function<Result<void>(AppHandle&)> hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(std::function<void(Window&, const WindowEvent&)> h) {
    window_event_ = std::move(h);
    return *this;
}

Result<void> Builder::run(AppContext context) {
    // The core is never destroyed: state registered in it lives until the process ends.
    auto core = std::make_shared<AppCore>();
    static std::shared_ptr<AppCore>* keep = nullptr;
    keep = new std::shared_ptr<AppCore>(core);
    (void)keep;
    core->context = std::move(context);
    core->authority = acl::Authority(core->context.acl);
    core->plugins = std::move(plugins_);
    core->invoke_handler = std::move(invoke_);
    core->setup = std::move(setup_);
    core->window_event = std::move(window_event_);
    mark_main_thread();
    (void)executable_path();  // fixed now, before an update can move the bundle
    core->main_thread = std::this_thread::get_id();

    if (!g_application_id_is_valid(core->context.config.identifier.c_str()))
        return err("invalid application identifier: " + core->context.config.identifier);
    GtkApplication* gapp = gtk_application_new(core->context.config.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    core->gtk_app = gapp;
    auto* st = new RunState{core.get(), core};
    g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), st);
    g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), st);
    g_signal_connect(gapp, "open", G_CALLBACK(on_open), st);

    // Only links on the application's schemes go on to the GTK application, as
    // files to open: a first instance opens them, a second one hands them to the
    // running instance and ends with status 0. Nothing else of the command line
    // is read, so no argument can reach GLib's own options.
    // The arguments were read (and their queries hidden) by the process entry
    // before anything else ran; this takes the copy kept then.
    const std::vector<std::string> schemes = deep_link::configured_schemes(core->context.config.plugins);
    const std::vector<std::string>& opened = deep_link::launch_arguments();
    std::vector<std::string> links = deep_link::filter(opened, schemes);
    // Said here, before GTK knows whether this process is the application or
    // only hands its links to the running one and ends: that one is never
    // told what was left out.
    for (auto& p : core->plugins)
        if (auto* d = dynamic_cast<DeepLinkPlugin*>(p.get())) d->report_left_out(opened.size() - links.size(), opened.size());
    std::string argv0 = "quorvale";
    std::vector<char*> argv{argv0.data()};
    for (auto& l : links) argv.push_back(l.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(gapp), static_cast<int>(argv.size() - 1), argv.data());
    if (status != 0 && !st->activated) return err("the event loop could not be started (status " + std::to_string(status) + ")");
    // A keyring call still waiting (on an unlock prompt, say) is cancelled,
    // which takes its prompt down; the wait is for that dismissal to leave.
    keyring::end_pending_calls(std::chrono::seconds(1));
    std::fflush(nullptr);
    // Ends here without running destructors: registered state is not destroyed at exit.
    ::_exit(core->exit_status.load());
}

}  // namespace shell
