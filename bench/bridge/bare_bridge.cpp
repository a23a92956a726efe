// The floor for a page call: a plain WebKitGTK window whose page posts to a
// script message handler with reply, "bare", registered in the page's own
// world; the handler answers at once with a constant text.
//
// With --relay (for finding where the application's time goes) the page gets
// the shell's own two bridge scripts instead: the page API and the relay in
// its isolated world, posting to a handler "qv" there that answers at once
// with the shell's reply text for the call's id. That is the application's
// page-side path without its native checks and command routing.
//
// Usage: bare_bridge [--relay] URL
#include "shell/base/json.h"
#include "shell/bridge/bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "Quorvale");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

gboolean on_relay_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* raw = jsc_value_to_string(value);
    // The relay puts the caller's address on a first line of its own.
    std::string_view text(raw);
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    shell::Json msg = shell::Json::parse(text, nullptr, false);
    g_free(raw);
    shell::Json out = {{"id", msg.is_object() ? msg.value("id", shell::Json()) : shell::Json()}, {"ok", true},
                       {"value", "Quorvale"}};
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), out.dump().c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    bool relay = argc > 2 && std::strcmp(argv[1], "--relay") == 0;
    const char* url = argv[argc - 1];
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_bridge [--relay] URL\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (relay) {
        auto add = [ucm](const char* source, const char* world) {
            WebKitUserScript* s =
                world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                         nullptr)
                      : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(ucm, s);
            webkit_user_script_unref(s);
        };
        add(shell::bridge_relay_script(), shell::kBridgeWorld);
        add(shell::bridge_page_script(), nullptr);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", shell::kBridgeWorld);
        g_signal_connect(ucm, "script-message-with-reply-received::qv", G_CALLBACK(on_relay_message), nullptr);
    } else {
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", nullptr);
        g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
