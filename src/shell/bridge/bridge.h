// The command bridge between pages and native commands.
//
// Two scripts are injected into the top frame of every page: the page API
// (`window.qvShell`) in the page's own world, and a relay in an isolated
// script world that alone can post to the native message handler. The two
// talk through DOM events on the top window, so a sub-frame, whatever its
// origin, can never reach the handler; the caller's origin is therefore always
// the web view's own page. Every call passes the access authority's check
// before anything runs. Main thread only.
#pragma once

#include "shell/base/json.h"

#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell {

class GtkWindowImpl;
struct AppCore;

inline constexpr const char* kBridgeWorld = "qv-bridge";

// Installs the scripts and the message handler into a new web view's content manager.
void bridge_attach(GtkWindowImpl& window, WebKitUserContentManager* ucm);

// Delivers a page event to the window's page, when its current document
// registered a listener for the event through an admitted
// `plugin:event|listen`; otherwise nothing is sent to the page at all. The
// relay world checks again against the listens it saw admitted for its own
// document, then hands the event to the page's world.
void bridge_deliver_event(GtkWindowImpl& window, const std::string& event, const Json& payload);

// The page API script and the relay script, for tests and documentation.
const char* bridge_page_script();
const char* bridge_relay_script();

}  // namespace shell
