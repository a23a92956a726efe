// Page events. Page-side listeners live in the page script; an admitted
// listen also records the event for the window's current document, and an
// event is delivered only to documents that recorded it (see bridge.h). The
// bridge runs these commands on the main thread.
#include "shell/bridge/bridge.h"
#include "shell/bridge/core_areas.h"
#include "shell/bridge/args.h"
#include "shell/bridge/command.h"
#include "shell/window/gtk_window.h"

namespace shell::core {

namespace {


Result<std::string> event_name(const Invoke& call) {
    auto e = args::string(call, "event");
    if (!e) return e;
    if (e->empty()) return err("the event name must not be empty");
    return e;
}

// The target window's label: a label text, or an object naming one ({"label": ...}).
Result<std::string> target_label(const Invoke& call) {
    const Json* t = args::find(call.body, "target");
    if (t && t->is_object()) {
        auto it = t->find("label");
        if (it != t->end() && it->is_string()) return it->get<std::string>();
    }
    return args::string(call, "target");
}

}  // namespace

bool handle_event(std::string_view command, Invoke& call) {
    if (command == "listen") {
        auto e = event_name(call);
        if (!e) return reply(call, err(e.error())), true;
        auto handler = args::integer(call, "handler");
        if (!handler) return reply(call, err(handler.error())), true;
        if (auto w = std::dynamic_pointer_cast<GtkWindowImpl>(call.window)) w->add_page_listener(*e, *handler, call.page_url);
        reply(call, Json(*handler));
    } else if (command == "unlisten") {
        auto e = event_name(call);
        if (!e) return reply(call, err(e.error())), true;
        auto id = args::integer(call, "eventId");
        if (!id) return reply(call, err(id.error())), true;
        if (auto w = std::dynamic_pointer_cast<GtkWindowImpl>(call.window)) w->remove_page_listener(*e, *id);
        reply(call, Json(nullptr));
    } else if (command == "emit") {
        auto e = event_name(call);
        if (!e) return reply(call, err(e.error())), true;
        auto payload = args::any(call, "payload");
        if (!payload) return reply(call, err(payload.error())), true;
        call.app.emit(*e, *payload);
        reply(call, Json(nullptr));
    } else if (command == "emit_to") {
        auto target = target_label(call);
        if (!target) return reply(call, err(target.error())), true;
        auto e = event_name(call);
        if (!e) return reply(call, err(e.error())), true;
        auto payload = args::any(call, "payload");
        if (!payload) return reply(call, err(payload.error())), true;
        // An event for a window that is not open reaches nobody, like an emit
        // that no page listens to.
        if (auto w = call.app.get_window(*target)) {
            auto impl = std::static_pointer_cast<GtkWindowImpl>(w);
            std::string event = std::move(*e);
            Json value = std::move(*payload);
            call.app.run_on_main([impl, event, value] {
                if (!impl->closed()) bridge_deliver_event(*impl, event, value);
            });
        }
        reply(call, Json(nullptr));
    } else {
        return false;
    }
    return true;
}

}  // namespace shell::core
