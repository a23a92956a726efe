// The floor for start-up: a plain WebKitGTK program with one window that
// loads one page from a custom scheme, and nothing else (no application
// object, no bus name, no plugins, no bridge, no title bar of its own).
//
// Usage: bare_webkit PAGE_FILE CONTENT_TYPE [CSP] [--then URL]
//   PAGE_FILE      the bytes served for qvbare://localhost/index.html
//   CONTENT_TYPE   its content type; CSP, when given and not empty, its policy header
//   --then URL     after the page's load has finished, navigate once to URL
//
// The window has the application's default size, so both draw the same area.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

struct Page {
    std::string body, type, csp, then;
};

void on_request(WebKitURISchemeRequest* request, gpointer user) {
    auto* page = static_cast<Page*>(user);
    GInputStream* stream = g_memory_input_stream_new_from_data(page->body.data(), static_cast<gssize>(page->body.size()),
                                                               nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->body.size()));
    webkit_uri_scheme_response_set_content_type(resp, page->type.c_str());
    if (!page->csp.empty()) {
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Content-Security-Policy", page->csp.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, h);
    }
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

Page* page_of(gpointer view) { return static_cast<Page*>(g_object_get_data(G_OBJECT(view), "page")); }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer user) {
    auto* page = static_cast<Page*>(user);
    if (ev != WEBKIT_LOAD_FINISHED || page->then.empty()) return;
    // From the main loop, after every handler of this load has seen it finish.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, +[](gpointer v) -> gboolean {
        std::string url = std::exchange(page_of(v)->then, std::string());
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v), url.c_str());
        return G_SOURCE_REMOVE;
    }, view, nullptr);
    (void)page;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bare_webkit PAGE_FILE CONTENT_TYPE [CSP] [--then URL]\n");
        return 2;
    }
    static Page page;
    std::ifstream f(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    page.body = ss.str();
    page.type = argv[2];
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--then") == 0 && i + 1 < argc) page.then = argv[++i];
        else page.csp = argv[i];
    }

    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, "qvbare", on_request, &page, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "qvbare");

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new_with_context(ctx);
    g_object_set_data(G_OBJECT(view), "page", &page);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &page);
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qvbare://localhost/index.html");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
