#include "shell/bridge/bridge.h"

#include "shell/acl/acl.h"
#include "shell/app/app_core.h"
#include "shell/bridge/core_commands.h"
#include "shell/window/gtk_window.h"

#include <webkit2/webkit2.h>

#include <array>

namespace shell {

namespace {

constexpr const char* kPageScript = R"JS((() => {
  if (window.qvShell) return;
  const pending = new Map();
  const handlers = new Map();
  let next = 1;
  window.addEventListener('qv-bridge-reply', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.value);
  });
  window.addEventListener('qv-bridge-event', (e) => {
    if (typeof e.detail !== 'string') return;
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    for (const [id, h] of handlers) {
      if (h.event !== m.event) continue;
      try { h.fn({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      let body = args === undefined ? {} : args;
      let bytes = false;
      if (body instanceof ArrayBuffer) { body = Array.from(new Uint8Array(body)); bytes = true; }
      else if (ArrayBuffer.isView(body)) {
        body = Array.from(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)); bytes = true;
      }
      let detail;
      try { detail = JSON.stringify({ id, cmd: String(cmd), args: body, bytes }); }
      catch (err) { pending.delete(id); reject(String(err)); return; }
      window.dispatchEvent(new CustomEvent('qv-bridge-invoke', { detail }));
    });
  }
  async function listen(event, fn) {
    const id = next++;
    handlers.set(id, { event: String(event), fn });
    try { await invoke('plugin:event|listen', { event: String(event), handler: id }); }
    catch (err) { handlers.delete(id); throw err; }
    return async () => {
      handlers.delete(id);
      await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, 'qvShell', {
    value: Object.freeze({ invoke, listen, emit }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

constexpr const char* kRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.qv;
  const reply = (s) => window.dispatchEvent(new CustomEvent('qv-bridge-reply', { detail: s }));
  // The listeners the shell admitted for this document: event name -> handler ids.
  // Only these events pass into the page's world, so a delivery that was on its
  // way when the window changed documents dies here.
  const admitted = new Map();
  const note = (detail, s) => {
    if (detail.indexOf('plugin:event|') < 0) return;
    let m, r;
    try { m = JSON.parse(detail); r = JSON.parse(s); } catch (_) { return; }
    if (!r || r.ok !== true || !m || typeof m.args !== 'object' || m.args === null) return;
    const ev = m.args.event;
    if (typeof ev !== 'string') return;
    if (m.cmd === 'plugin:event|listen') {
      if (!admitted.has(ev)) admitted.set(ev, new Set());
      admitted.get(ev).add(m.args.handler);
    } else if (m.cmd === 'plugin:event|unlisten' && admitted.has(ev)) {
      admitted.get(ev).delete(m.args.eventId);
      if (admitted.get(ev).size === 0) admitted.delete(ev);
    }
  };
  window.addEventListener('qv-bridge-invoke', (e) => {
    const detail = e.detail;
    if (typeof detail !== 'string') return;
    // The page's address as this world sees it travels with the call (on the
    // first line: a serialised URL holds no line feed), so the shell can tell a
    // call of the page it judges from one sent just before a navigation.
    handler.postMessage(String(location.href) + '\n' + detail).then(
      (s) => { s = String(s); note(detail, s); reply(s); },
      (err) => {
        let id = null;
        try { id = JSON.parse(detail).id; } catch (_) {}
        if (typeof id !== 'number' && typeof id !== 'string') id = null;
        reply(JSON.stringify({ id, ok: false, value: String((err && err.message) || err) }));
      });
  });
  Object.defineProperty(window, '__qvDeliver', {
    value: (event, s) => {
      if (admitted.has(event)) window.dispatchEvent(new CustomEvent('qv-bridge-event', { detail: s }));
    },
  });
})();)JS";

// Replies to one page call; safe from any thread (the reply itself happens on
// the main thread). A call dropped without a reply is rejected.
class WebKitResponder final : public Responder {
public:
    WebKitResponder(AppHandle app, WebKitScriptMessageReply* reply, JSCContext* ctx, Json id)
        : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))),
          id_(std::move(id)) {}
    ~WebKitResponder() override {
        if (reply_) send(false, Json("the command ended without a reply"));
    }
    void resolve(Json value) override { send(true, std::move(value)); }
    void reject(Json value) override { send(false, std::move(value)); }

private:
    void send(bool ok, Json value) {
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* ctx = std::exchange(ctx_, nullptr);
        if (!reply) return;
        Json msg = {{"id", id_}, {"ok", ok}, {"value", std::move(value)}};
        // The reply travels as a JSON text that the page parses: never as script.
        std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
        app_.run_on_main([reply, ctx, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(ctx, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    }
    AppHandle app_;
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    Json id_;
};

constexpr std::array<std::string_view, 9> kCoreAreas = {"app",  "event", "image",     "menu",  "path",
                                                        "resources", "tray", "webview", "window"};

bool is_local_page(const url::Url& u) { return u.scheme() == kPageScheme && u.host() == kPageHost; }

// Bounds on what a page may post. Every value built from a message is at most
// kMaxMessageDepth deep, so no later copy or dump of it (replies, events)
// recurses further than that, whatever the page sent.
constexpr size_t kMaxMessageBytes = 16u << 20;
constexpr int kMaxMessageDepth = 128;

// True when brackets outside strings nest deeper than the limit; a plain scan,
// so a hostile text costs one pass and builds nothing.
bool nests_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxMessageDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The message, or a discarded value. A message nested too deep keeps only its
// shallow members, so its id can still carry the rejection.
Json parse_message(std::string_view text, bool& too_deep) {
    too_deep = nests_too_deep(text);
    if (!too_deep) return Json::parse(text, nullptr, false);
    Json::parser_callback_t keep_shallow = [](int depth, Json::parse_event_t, Json&) {
        return depth <= kMaxMessageDepth;
    };
    return Json::parse(text, keep_shallow, false);
}

// Only a number or a string identifies a call.
bool usable_id(const Json& id) { return id.is_number() || id.is_string(); }

std::mutex g_authority_mu;

void route(AppCore* core, Invoke& call) {
    std::string_view name = call.name;
    constexpr std::string_view prefix = "plugin:";
    bool taken = false;
    if (name.substr(0, prefix.size()) == prefix) {
        std::string_view rest = name.substr(prefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            std::string_view area = rest.substr(0, bar), cmd = rest.substr(bar + 1);
            bool core_area = false;
            for (auto a : kCoreAreas)
                if (a == area) core_area = true;
            if (core_area) {
                taken = handle_core_command(area, cmd, call);
            } else {
                for (auto& p : core->plugins)
                    if (p->name() == area) {
                        taken = p->handle(cmd, call);
                        break;
                    }
            }
        }
    } else if (core->invoke_handler) {
        taken = core->invoke_handler(call);
    }
    if (!taken) call.reject(Json("Command " + call.name + " not found"));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
    auto* window = static_cast<GtkWindowImpl*>(user);
    AppCore* core = window->app().core();
    JSCContext* ctx = jsc_value_get_context(value);

    auto fail_now = [&](Json id, const std::string& text) {
        Json msg = {{"id", std::move(id)}, {"ok", false}, {"value", text}};
        JSCValue* v = jsc_value_new_string(ctx, msg.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    };
    if (!jsc_value_is_string(value)) {
        fail_now(nullptr, "malformed bridge message");
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string_view envelope(raw ? raw : "");
    Json msg;
    std::string caller_href;
    bool too_deep = false;
    if (envelope.size() > kMaxMessageBytes) {
        g_free(raw);
        fail_now(nullptr, "bridge message too large");
        return TRUE;
    }
    if (auto nl = envelope.find('\n'); nl != std::string_view::npos) {
        caller_href.assign(envelope.substr(0, nl));
        msg = parse_message(envelope.substr(nl + 1), too_deep);
    }
    g_free(raw);
    Json id = msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr);
    if (!usable_id(id)) id = nullptr;
    if (too_deep || id.is_null() || msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") ||
        !msg["cmd"].is_string()) {
        fail_now(id, "malformed bridge message");
        return TRUE;
    }
    std::string cmd = msg["cmd"].get<std::string>();

    // The caller is the web view's own top-level page (the relay lives only
    // there); the page that sent the call must still be the one shown.
    const char* uri = window->web_view() ? webkit_web_view_get_uri(window->web_view()) : nullptr;
    auto shown = url::Url::parse(uri ? uri : "");
    auto page = url::Url::parse(caller_href);
    bool same_page = shown && page && shown->origin() == page->origin() && shown->scheme() == page->scheme() &&
                     shown->host() == page->host() && shown->port() == page->port();
    acl::CallOrigin origin;
    if (same_page) {
        origin.local = is_local_page(*page);
        origin.url = &*page;
    }
    bool admitted;
    {
        std::lock_guard lk(g_authority_mu);
        admitted = same_page && !core->authority.check(cmd, window->label(), window->label(), origin).empty();
    }
    if (!admitted) {
        fail_now(id, acl::refusal_text(cmd));
        return TRUE;
    }

    Invoke call;
    call.name = std::move(cmd);
    // value() would throw for a "bytes" that is not a boolean.
    auto bytes_flag = msg.find("bytes");
    bool as_bytes = bytes_flag != msg.end() && bytes_flag->is_boolean() && bytes_flag->get<bool>();
    if (as_bytes && msg["args"].is_array()) {
        std::vector<uint8_t> bytes;
        for (auto& b : msg["args"]) bytes.push_back(b.is_number_unsigned() ? static_cast<uint8_t>(b.get<unsigned>()) : 0);
        call.body = std::move(bytes);
    } else {
        call.body = msg.contains("args") ? std::move(msg["args"]) : Json::object();
    }
    call.window = window->shared_from_this();
    call.webview_label = window->label();
    call.app = window->app();
    call.responder = std::make_shared<WebKitResponder>(window->app(), reply, ctx, id);
    route(core, call);
    return TRUE;
}

}  // namespace

const char* bridge_page_script() { return kPageScript; }
const char* bridge_relay_script() { return kRelayScript; }

void bridge_attach(GtkWindowImpl& window, WebKitUserContentManager* ucm) {
    WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_script_unref(page);
    webkit_user_script_unref(relay);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "qv", kBridgeWorld);
    g_signal_connect(ucm, "script-message-with-reply-received::qv", G_CALLBACK(on_message), &window);
}

void bridge_deliver_event(GtkWindowImpl& window, const std::string& event, const Json& payload) {
    // Only a document that registered a listener for this event through an
    // admitted listen gets it: nothing at all reaches any other page.
    if (!window.has_page_listener(event)) return;
    Json msg = {{"event", event}, {"payload", payload}};
    // A JSON string literal is a JavaScript string literal: the payload is data, never script.
    Json literal = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
    window.eval_in_bridge_world("window.__qvDeliver && window.__qvDeliver(" +
                                Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) + ", " +
                                literal.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
}

}  // namespace shell
