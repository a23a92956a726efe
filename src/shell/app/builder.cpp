#include "shell/app/builder.h"

#include "shell/base/executable.h"
#include "shell/base/file_io.h"

#include "shell/core/app_core.h"
#include "shell/assets/page_server.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/deep_link.h"
#include "shell/window/gtk_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <utility>
#include <unistd.h>

namespace shell {

namespace {

struct RunState {
    AppCore* core;
    std::shared_ptr<AppCore> owner;
    bool activated = false;
    bool ready = false;  // plugins initialised and setup done
    // What the launch's own command line left out, told once setup has run.
    size_t launch_left_out = 0, launch_opened = 0;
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
    deep_link::report_left_out(app, std::exchange(st->launch_left_out, 0), st->launch_opened);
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

// The process's own arguments, argv[0] left out. The process entry takes none
// of its own; the kernel's copy saves threading them through.
// The texts of a list of NUL-terminated texts (the kernel's argument area).
std::vector<std::string> split_at_nul(std::string_view all) {
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
        size_t end = std::min(all.find('\0', start), all.size());
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> process_arguments() {
    auto all = read_whole_file("/proc/self/cmdline");
    std::vector<std::string> out = split_at_nul(all ? *all : std::string());
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// The process's visible command line (what /proc/PID/cmdline and ps show,
// readable by every local user) with each link's query and fragment cut off:
// a sign-in link carries its code or token there. The arguments are
// rewritten in place, shorter, the rest of their memory zeroed.
void hide_link_queries(const std::vector<std::string>& schemes) {
    auto stat = read_whole_file("/proc/self/stat");
    if (!stat) return;
    // Fields after the command name, which may hold anything up to its last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return;
    std::istringstream rest(stat->substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    // arg_start and arg_end are fields 48 and 49; fields start here at 3.
    if (fields.size() < 47) return;
    unsigned long long start = std::strtoull(fields[45].c_str(), nullptr, 10);
    unsigned long long end = std::strtoull(fields[46].c_str(), nullptr, 10);
    if (start == 0 || end <= start || end - start > (1u << 24)) return;
    char* area = reinterpret_cast<char*>(static_cast<uintptr_t>(start));
    const size_t size = static_cast<size_t>(end - start);
    std::vector<std::string> args = split_at_nul(std::string_view(area, size));
    std::string shown;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (i > 0 && deep_link::on_scheme(arg, schemes)) arg = arg.substr(0, arg.find_first_of("?#"));
        shown.append(arg);
        shown.push_back('\0');
    }
    if (shown.size() > size) return;
    std::memcpy(area, shown.data(), shown.size());
    std::memset(area + shown.size(), 0, size - shown.size());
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
    const std::vector<std::string> schemes = deep_link::configured_schemes(core->context.config.plugins);
    const std::vector<std::string> opened = process_arguments();
    std::vector<std::string> links = deep_link::filter(opened, schemes);
    hide_link_queries(schemes);
    st->launch_left_out = opened.size() - links.size();
    st->launch_opened = opened.size();
    std::string argv0 = "quorvale";
    std::vector<char*> argv{argv0.data()};
    for (auto& l : links) argv.push_back(l.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(gapp), static_cast<int>(argv.size() - 1), argv.data());
    if (status != 0 && !st->activated) return err("the event loop could not be started (status " + std::to_string(status) + ")");
    std::fflush(nullptr);
    // Ends here without running destructors: registered state is not destroyed at exit.
    ::_exit(core->exit_status.load());
}

}  // namespace shell
