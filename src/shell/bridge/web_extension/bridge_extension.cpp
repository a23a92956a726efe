// The command bridge's web process side, loaded by WebKit into each web
// process of the application. Every web page asks its view once for a private
// channel (a Unix socket, passed as a file descriptor in the reply); only the
// shell's own web views answer. The page API (`window.qvShell`) is defined
// natively, in the default script world of a main frame only, so sub-frames of
// any origin have neither the API nor a path to the channel. When the shell
// closes a page's channel, that document's calls fail and the page's next
// document asks for a new one. Each document's
// address is taken when its window object is created and travels with its
// calls; a call from a document the frame no longer shows travels without one
// and is refused by the shell. Runs on the web process's main thread only.
#include "shell/bridge/channel_frame.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

namespace cf = shell::channel_frame;

// The page API around two native functions: `post(text)`, which returns a
// promise of the reply's JSON text, and `restored()`, which makes this
// document the frame's current one again when the back-forward cache brings
// it back (no new window object is made then). The returned function
// delivers events.
constexpr const char* kPageApi = R"JS((function (post, restored) {
  const handlers = new Map();
  let next = 1;
  const parse = (s) => { try { return JSON.parse(s); } catch (_) { return null; } };
  function invoke(cmd, args) {
    const id = next++;
    let body = args === undefined ? {} : args;
    let bytes = false;
    if (body instanceof ArrayBuffer) { body = Array.from(new Uint8Array(body)); bytes = true; }
    else if (ArrayBuffer.isView(body)) {
      body = Array.from(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)); bytes = true;
    }
    let detail;
    try { detail = JSON.stringify({ id, cmd: String(cmd), args: body, bytes }); }
    catch (err) { return Promise.reject(String(err)); }
    return post(detail).then((s) => {
      const m = parse(s);
      if (!m) throw 'malformed bridge reply';
      if (m.ok) return m.value;
      throw m.value;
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
  // A message as the page wrote it, answered with the reply's text as an
  // event: for pages that speak the message format directly.
  window.addEventListener('qv-bridge-invoke', (e) => {
    if (typeof e.detail !== 'string') return;
    post(e.detail).then((s) => window.dispatchEvent(new CustomEvent('qv-bridge-reply', { detail: s })));
  });
  // Registered before any script of the page runs; only the browser's own
  // event counts. The shell forgot this document's listeners when it left.
  window.addEventListener('pageshow', (e) => {
    if (!e.persisted || !e.isTrusted) return;
    restored();
    for (const [id, h] of handlers)
      invoke('plugin:event|listen', { event: h.event, handler: id }).catch(() => handlers.delete(id));
  }, true);
  Object.defineProperty(window, 'qvShell', {
    value: Object.freeze({ invoke, listen, emit }), writable: false, configurable: false, enumerable: false,
  });
  return (s) => {
    const m = parse(s);
    if (!m) return;
    // Only handlers registered by an admitted listen of this document exist.
    for (const [id, h] of handlers) {
      if (h.event !== m.event) continue;
      try { h.fn({ event: m.event, id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  };
}))JS";

constexpr const char* kGoneReply = R"({"id":null,"ok":false,"value":"the command ended without a reply"})";
// What a page may have queued before its channel opened.
constexpr size_t kMaxQueuedBytes = 64u << 20;

// Closed: the shell ended this page's channel (or it broke); the next
// document asks for a new one. Refused: the view is not one of the shell's,
// and no document of it ever gets the API.
enum class State { Requesting, Open, Closed, Refused };

struct Pending {
    uint64_t doc;
    JSCValue* resolve;
};

struct Page {
    guint64 id = 0;
    WebKitWebPage* web_page = nullptr;  // owns this Page
    State state = State::Requesting;
    int fd = -1;
    guint watch = 0;
    std::string in;
    std::string queued;  // frames written before the channel opened
    uint64_t doc = 0;
    std::string href;
    JSCContext* ctx = nullptr;
    JSCValue* deliver = nullptr;
    uint32_t seq = 0;
    std::map<uint32_t, Pending> pending;

    void drop_document() {
        for (auto& [_, p] : pending) g_object_unref(p.resolve);
        pending.clear();
        if (deliver) g_object_unref(deliver);
        if (ctx) g_object_unref(ctx);
        deliver = nullptr;
        ctx = nullptr;
    }
    void close_channel() {
        if (watch) g_source_remove(watch);
        watch = 0;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Page() {
        close_channel();
        drop_document();
    }
};

std::map<guint64, Page*> g_pages;

Page* page_by_id(guint64 id) {
    auto it = g_pages.find(id);
    return it == g_pages.end() ? nullptr : it->second;
}

void settle(Page* page, uint32_t seq, const char* text) {
    auto it = page->pending.find(seq);
    if (it == page->pending.end()) return;  // a reply to a document that is gone
    Pending p = it->second;
    page->pending.erase(it);
    if (p.doc == page->doc) {
        JSCValue* r = jsc_value_function_call(p.resolve, G_TYPE_STRING, text, G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
    g_object_unref(p.resolve);
}

void fail_all(Page* page) {
    std::map<uint32_t, Pending> all;
    all.swap(page->pending);
    for (auto& [seq, p] : all) {
        page->pending.emplace(seq, p);
        settle(page, seq, kGoneReply);
    }
}

void handle_frame(Page* page, const cf::Header& h, std::string_view payload) {
    std::string text(payload);
    if (h.kind == cf::kReply) {
        settle(page, h.seq, text.c_str());
    } else if (h.kind == cf::kEvent && page->deliver) {
        JSCValue* r = jsc_value_function_call(page->deliver, G_TYPE_STRING, text.c_str(), G_TYPE_NONE);
        if (r) g_object_unref(r);
    }
}

// Takes the complete frames read so far; false when the channel closed meanwhile.
bool process_input(Page* page) {
    const guint64 id = page->id;
    const int fd = page->fd;
    size_t off = 0;
    while (page->in.size() - off >= cf::kHeaderBytes) {
        cf::Header h = cf::read_header(page->in.data() + off);
        if (page->in.size() - off - cf::kHeaderBytes < h.length) break;
        std::string payload = page->in.substr(off + cf::kHeaderBytes, h.length);
        off += cf::kHeaderBytes + h.length;
        handle_frame(page, h, payload);
        // The page's script may have closed the page meanwhile.
        if (page_by_id(id) != page || page->fd != fd) return false;
    }
    page->in.erase(0, off);
    return true;
}

void channel_lost(Page* page) {
    page->close_channel();
    page->state = State::Closed;
    page->queued.clear();
    fail_all(page);
}

// Reads what has arrived; false at the channel's end.
bool read_available(Page* page) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(page->fd, buf, sizeof buf);
        if (n > 0) {
            page->in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

gboolean on_readable(gint, GIOCondition, gpointer user) {
    Page* page = page_by_id(GPOINTER_TO_SIZE(user));
    if (!page) return G_SOURCE_REMOVE;
    if (!read_available(page)) {
        // The shell closed the channel: nothing more will be answered.
        page->watch = 0;
        process_input(page);
        if (Page* p = page_by_id(GPOINTER_TO_SIZE(user))) channel_lost(p);
        return G_SOURCE_REMOVE;
    }
    process_input(page);
    return G_SOURCE_CONTINUE;
}

gboolean on_buffered(gpointer user) {
    if (Page* page = page_by_id(GPOINTER_TO_SIZE(user))) process_input(page);
    return G_SOURCE_REMOVE;
}

// Writes all of `frame`. While the socket is full, what the shell sends is
// read into memory (taken later, from the main loop), so a page that calls
// without ever yielding cannot wedge both ends.
bool write_all(Page* page, const std::string& data) {
    size_t off = 0;
    bool buffered = false;
    while (off < data.size()) {
        ssize_t n = ::write(page->fd, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{page->fd, POLLOUT | POLLIN, 0};
            ::poll(&p, 1, 1000);
            if (p.revents & POLLIN) {
                if (!read_available(page)) return false;
                buffered = true;
            }
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        } else {
            return false;
        }
    }
    if (buffered) g_idle_add(on_buffered, GSIZE_TO_POINTER(page->id));
    return true;
}

void send_frame(Page* page, const std::string& frame, uint32_t seq) {
    if (page->state == State::Requesting && page->queued.size() + frame.size() <= kMaxQueuedBytes) {
        page->queued += frame;
        return;
    }
    if (page->state != State::Open) settle(page, seq, kGoneReply);
    else if (!write_all(page, frame)) channel_lost(page);
}

struct Poster {
    guint64 page;
    uint64_t doc;
    std::string text;
    uint32_t seq = 0;
};

void executor(JSCValue* resolve, JSCValue*, gpointer user) {
    auto* call = static_cast<Poster*>(user);
    Page* page = page_by_id(call->page);
    if (!page) return;
    call->seq = ++page->seq;
    page->pending.emplace(call->seq, Pending{page->doc, JSC_VALUE(g_object_ref(resolve))});
}

// One document of a page, shared by its two native functions: its number, its
// address when its window object was made, and (weakly, so the document can
// still be collected) its event function.
struct Document {
    guint64 page;
    uint64_t doc;
    std::string href;
    JSCWeakValue* deliver = nullptr;
    ~Document() {
        if (deliver) g_object_unref(deliver);
    }
};
using DocumentRef = std::shared_ptr<Document>;

void free_document_ref(gpointer p) { delete static_cast<DocumentRef*>(p); }

JSCValue* native_post(JSCValue* arg, gpointer user) {
    Document* cl = static_cast<DocumentRef*>(user)->get();
    JSCContext* ctx = jsc_value_get_context(arg);
    Page* page = page_by_id(cl->page);
    Poster call{cl->page, cl->doc, {}};
    JSCValue* promise = jsc_value_new_promise(ctx, executor, &call);
    if (!page || call.seq == 0) return promise;
    char* raw = jsc_value_is_string(arg) ? jsc_value_to_string(arg) : nullptr;
    // A document the frame no longer shows sends no address: the shell refuses it.
    std::string payload = cl->doc == page->doc ? cl->href : std::string();
    payload += '\n';
    if (raw) payload += raw;
    g_free(raw);
    std::string frame;
    cf::append(frame, cf::kCall, call.seq, payload);
    send_frame(page, frame, call.seq);
    return promise;
}

void ask_for_channel(WebKitWebPage* web_page, Page* page);

// A document back from the back-forward cache is the frame's current one
// again, with the address it had; the document it replaces is gone.
void native_restored(gpointer user) {
    Document* d = static_cast<DocumentRef*>(user)->get();
    Page* page = page_by_id(d->page);
    if (!page || page->doc == d->doc || page->state == State::Refused || !d->deliver) return;
    if (page->state == State::Closed) ask_for_channel(page->web_page, page);
    JSCValue* deliver = jsc_weak_value_get_value(d->deliver);
    if (!deliver) return;
    page->drop_document();
    page->doc = d->doc;
    page->href = d->href;
    page->deliver = deliver;
    page->ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(deliver)));
}

bool eligible(const std::string& href) {
    return href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0 || href.rfind("qvapp://", 0) == 0;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* web_page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    auto* page = static_cast<Page*>(g_object_get_data(G_OBJECT(web_page), "qv-bridge"));
    if (!page) return;
    // A new document: replies and events for the one before are dropped.
    ++page->doc;
    page->drop_document();
    page->href.clear();
    if (page->state == State::Refused) return;
    // Its calls wait for the new channel (they are queued meanwhile).
    if (page->state == State::Closed) ask_for_channel(web_page, page);
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!ctx) return;
    JSCValue* loc = jsc_context_evaluate(ctx, "String(location.href)", -1);
    char* href = loc && jsc_value_is_string(loc) ? jsc_value_to_string(loc) : nullptr;
    if (loc) g_object_unref(loc);
    page->href = href ? href : "";
    g_free(href);
    if (!eligible(page->href) || page->href.find('\n') != std::string::npos) {
        page->href.clear();
        g_object_unref(ctx);
        return;
    }
    JSCValue* api = jsc_context_evaluate(ctx, kPageApi, -1);
    auto doc = std::make_shared<Document>();
    doc->page = page->id;
    doc->doc = page->doc;
    doc->href = page->href;
    JSCValue* post = jsc_value_new_function(ctx, "post", G_CALLBACK(native_post), new DocumentRef(doc),
                                            free_document_ref, JSC_TYPE_VALUE, 1, JSC_TYPE_VALUE);
    JSCValue* restored = jsc_value_new_function(ctx, "restored", G_CALLBACK(native_restored), new DocumentRef(doc),
                                                free_document_ref, G_TYPE_NONE, 0);
    JSCValue* deliver =
        api ? jsc_value_function_call(api, JSC_TYPE_VALUE, post, JSC_TYPE_VALUE, restored, G_TYPE_NONE) : nullptr;
    if (deliver && jsc_value_is_function(deliver)) {
        doc->deliver = jsc_weak_value_new(deliver);
        page->deliver = deliver;
        page->ctx = ctx;
    } else {
        if (deliver) g_object_unref(deliver);
        g_object_unref(ctx);
    }
    g_object_unref(restored);
    g_object_unref(post);
    if (api) g_object_unref(api);
}

void on_channel_reply(GObject* source, GAsyncResult* res, gpointer user) {
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, &error);
    Page* page = page_by_id(GPOINTER_TO_SIZE(user));
    int fd = -1;
    if (reply) {
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        if (fds && g_unix_fd_list_get_length(fds) == 1) fd = g_unix_fd_list_get(fds, 0, nullptr);
        g_object_unref(reply);
    }
    if (error) g_error_free(error);
    if (!page) {
        if (fd >= 0) ::close(fd);
        return;
    }
    if (fd < 0) {
        // Not one of the shell's own views: this page gets no API.
        page->state = State::Refused;
        page->queued.clear();
        fail_all(page);
        return;
    }
    g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
    page->fd = fd;
    page->state = State::Open;
    page->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable,
                                GSIZE_TO_POINTER(page->id));
    std::string queued;
    queued.swap(page->queued);
    if (!queued.empty() && !write_all(page, queued)) channel_lost(page);
}

void ask_for_channel(WebKitWebPage* web_page, Page* page) {
    page->state = State::Requesting;
    webkit_web_page_send_message_to_view(web_page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                         on_channel_reply, GSIZE_TO_POINTER(page->id));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* web_page, gpointer) {
    auto* page = new Page;
    page->id = webkit_web_page_get_id(web_page);
    page->web_page = web_page;
    g_pages[page->id] = page;
    g_object_set_data_full(G_OBJECT(web_page), "qv-bridge", page, [](gpointer p) {
        auto* pg = static_cast<Page*>(p);
        g_pages.erase(pg->id);
        delete pg;
    });
    ask_for_channel(web_page, page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
