// The command bridge between pages and native commands.
//
// A web process extension (src/shell/bridge/web_extension) gives each web page
// of the shell's own web views a private channel, a Unix socket pair whose
// page end it asks the view for once; only views registered here answer. It
// defines the page API (`window.qvShell`) natively in a main frame's default
// script world only, so no sub-frame, whatever its origin, reaches the
// channel. Each call carries the address its document had when its window
// object was made; that claim must fit the origin the view committed (the
// web process is not trusted with it), and the call then passes the access
// authority's check against it before anything runs. A call is judged from
// the start of its frame, before its arguments are parsed; no wake of the
// main loop spends more than a few milliseconds on one channel. Main thread
// only.
#pragma once

#include "shell/base/json.h"

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class GtkWindowImpl;
struct AppCore;

// The extension module's file name, in the folder bridge_extension_dir() names.
inline constexpr const char* kBridgeExtensionFile = "qvbridge.so";

// Lets the pages of `view`, the window's web view, open bridge channels.
void bridge_attach(GtkWindowImpl& window, WebKitWebView* view);

// Delivers a page event to the window's page, when its current document
// registered a listener for the event through an admitted
// `plugin:event|listen`; otherwise nothing is sent to the page at all. In the
// page only the handlers of its own admitted listens see it.
void bridge_deliver_event(GtkWindowImpl& window, const std::string& event, const Json& payload);

// The folder holding the extension: the bundle's Contents/Frameworks/web-extensions
// when it is there, else the build folder's.
std::string bridge_extension_dir();

}  // namespace shell
