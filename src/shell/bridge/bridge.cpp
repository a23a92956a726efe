#include "shell/bridge/bridge.h"

#include "shell/acl/acl.h"
#include "shell/core/app_core.h"
#include "shell/base/executable.h"
#include "shell/base/json_depth.h"
#include "shell/bridge/channel_frame.h"
#include "shell/bridge/core_commands.h"
#include "shell/window/gtk_window.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace shell {

namespace {

namespace cf = channel_frame;

constexpr std::array<std::string_view, 9> kCoreAreas = {"app",  "event", "image",     "menu",  "path",
                                                        "resources", "tray", "webview", "window"};

bool is_local_page(const url::Url& u) { return u.scheme() == kPageScheme && u.host() == kPageHost; }

// Bounds on what a page may post. Every value built from a message is at most
// kMaxMessageDepth deep, so no later copy or dump of it (replies, events)
// recurses further than that, whatever the page sent.
constexpr size_t kMaxMessageBytes = 16u << 20;
constexpr int kMaxMessageDepth = 128;

// The message, or a discarded value. A message nested too deep keeps only its
// shallow members, so its id can still carry the rejection.
Json parse_message(std::string_view text, bool& too_deep) {
    too_deep = json_nesting_beyond(text, kMaxMessageDepth).has_value();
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

// What the shell keeps queued for a page before it stops reading that page's
// calls; a page that never reads its replies only stalls itself.
constexpr size_t kPauseReadingBytes = 8u << 20;
// Past this (replies of calls already running) the page loses its channel.
constexpr size_t kMaxQueuedBytes = 64u << 20;
// Read per wake-up, so one busy page cannot hold the main loop.
constexpr size_t kReadPerWake = 1u << 20;
// Channels a view keeps (a page that left may still call from its pagehide on
// the old one); a web process that asks for more gets them at the price of
// the oldest, so it can never pile up descriptors in this process.
constexpr size_t kMaxChannelsPerView = 4;

class Channel;

// The shell's own web views and their channels, newest last. Main thread only.
struct ViewBridge {
    std::weak_ptr<GtkWindowImpl> window;
    std::vector<std::shared_ptr<Channel>> channels;
};
std::map<WebKitWebView*, ViewBridge> g_views;

// The shell's end of one web page's private channel. Main thread only.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(WebKitWebView* view, int fd) : view_(view), fd_(fd) {}
    ~Channel() { close(); }
    void start() { update_watch(); }
    bool open() const { return fd_ >= 0; }
    // Closes the channel (the page's end sees it end) and drops it from its view.
    void shut() { retire(); }

    void send(char kind, uint32_t seq, std::string_view payload) {
        if (fd_ < 0) return;
        cf::append(out_, kind, seq, payload);
        flush();
    }

private:
    void close() {
        if (watch_) g_source_remove(watch_);
        watch_ = 0;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Drops this channel from its view; `this` may be gone afterwards.
    void retire() {
        close();
        auto it = g_views.find(view_);
        if (it == g_views.end()) return;
        auto& list = it->second.channels;
        for (auto c = list.begin(); c != list.end(); ++c)
            if (c->get() == this) {
                auto keep = std::move(*c);
                list.erase(c);
                return;
            }
    }
    void flush() {
        while (out_off_ < out_.size()) {
            ssize_t n = ::send(fd_, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out_off_ += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else {
                retire();
                return;
            }
        }
        if (out_off_ == out_.size()) {
            out_.clear();
            out_off_ = 0;
        } else if (out_off_ > (1u << 20)) {
            out_.erase(0, out_off_);
            out_off_ = 0;
        }
        if (out_.size() - out_off_ > kMaxQueuedBytes) {
            std::fprintf(stderr, "[quorvale] a page read none of its replies; its bridge channel is closed\n");
            retire();
            return;
        }
        update_watch();
    }
    void update_watch() {
        if (fd_ < 0) return;
        size_t queued = out_.size() - out_off_;
        int cond = G_IO_HUP | G_IO_ERR;
        if (queued < kPauseReadingBytes) cond |= G_IO_IN;
        if (queued > 0) cond |= G_IO_OUT;
        if (watch_ && cond == cond_) return;
        if (watch_) g_source_remove(watch_);
        cond_ = cond;
        watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(cond), on_io, this);
    }
    static gboolean on_io(gint, GIOCondition cond, gpointer user) {
        auto* self = static_cast<Channel*>(user);
        auto keep = self->shared_from_this();
        if (cond & G_IO_OUT) self->flush();
        if (self->fd_ >= 0 && (cond & G_IO_IN)) self->read_some();
        else if (self->fd_ >= 0 && (cond & (G_IO_HUP | G_IO_ERR))) {
            self->watch_ = 0;
            self->retire();
            return G_SOURCE_REMOVE;
        }
        // A source that update_watch or retire replaced is already destroyed.
        return G_SOURCE_CONTINUE;
    }
    void read_some();
    void take(const cf::Header& h, std::string_view payload);

    WebKitWebView* view_;
    int fd_;
    guint watch_ = 0;
    int cond_ = 0;
    std::string in_;
    std::string out_;
    size_t out_off_ = 0;
    // Bytes still to skip of a frame too large to read.
    size_t skip_ = 0;
};

// Replies to one page call over its channel; safe from any thread (the reply
// itself happens on the main thread). A reply to a page that is gone is
// dropped. A call dropped without a reply is rejected.
class ChannelResponder final : public Responder {
public:
    ChannelResponder(AppHandle app, std::weak_ptr<Channel> channel, uint32_t seq, Json id)
        : app_(std::move(app)), channel_(std::move(channel)), seq_(seq), id_(std::move(id)) {}
    ~ChannelResponder() override {
        if (!sent_) send(false, Json("the command ended without a reply"));
    }
    void resolve(Json value) override { send(true, std::move(value)); }
    void reject(Json value) override { send(false, std::move(value)); }

private:
    void send(bool ok, Json value) {
        if (std::exchange(sent_, true)) return;
        Json msg = {{"id", id_}, {"ok", ok}, {"value", std::move(value)}};
        // The reply travels as a JSON text that the page parses: never as script.
        std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
        app_.run_on_main([channel = channel_, seq = seq_, text = std::move(text)] {
            if (auto c = channel.lock()) c->send(cf::kReply, seq, text);
        });
    }
    AppHandle app_;
    std::weak_ptr<Channel> channel_;
    uint32_t seq_;
    Json id_;
    bool sent_ = false;
};

void reply_now(Channel& ch, uint32_t seq, Json id, const std::string& text) {
    Json msg = {{"id", std::move(id)}, {"ok", false}, {"value", text}};
    ch.send(cf::kReply, seq, msg.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// One call: the sending document's address, a line feed, the message.
void handle_call(GtkWindowImpl& window, Channel& ch, uint32_t seq, std::string_view envelope) {
    AppCore* core = window.app().core();
    Json msg;
    std::string caller_href;
    bool too_deep = false;
    if (auto nl = envelope.find('\n'); nl != std::string_view::npos) {
        caller_href.assign(envelope.substr(0, nl));
        msg = parse_message(envelope.substr(nl + 1), too_deep);
    }
    Json id = msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr);
    if (!usable_id(id)) id = nullptr;
    if (too_deep || id.is_null() || msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") ||
        !msg["cmd"].is_string()) {
        reply_now(ch, seq, id, "malformed bridge message");
        return;
    }
    std::string cmd = msg["cmd"].get<std::string>();

    // The caller is the main frame's document that sent the call, with the
    // address it had when its window object was made; a document no longer
    // shown sends none and is refused.
    auto page = url::Url::parse(caller_href);
    acl::CallOrigin origin;
    if (page) {
        origin.local = is_local_page(*page);
        origin.url = &*page;
    }
    bool admitted;
    {
        std::lock_guard lk(g_authority_mu);
        admitted = page && !core->authority.check(cmd, window.label(), window.label(), origin).empty();
    }
    if (!admitted) {
        reply_now(ch, seq, id, acl::refusal_text(cmd));
        return;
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
    call.window = window.shared_from_this();
    call.webview_label = window.label();
    call.page_url = caller_href;
    call.app = window.app();
    call.responder = std::make_shared<ChannelResponder>(window.app(), ch.shared_from_this(), seq, id);
    route(core, call);
}

void Channel::read_some() {
    char buf[65536];
    size_t total = 0;
    bool ended = false;
    while (total < kReadPerWake) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<size_t>(n);
            size_t used = 0;
            if (skip_ > 0) {
                used = std::min(skip_, static_cast<size_t>(n));
                skip_ -= used;
            }
            in_.append(buf + used, static_cast<size_t>(n) - used);
            // Frames are taken as they complete, so at most one frame's bytes wait here.
            size_t off = 0;
            while (skip_ == 0 && in_.size() - off >= cf::kHeaderBytes) {
                cf::Header h = cf::read_header(in_.data() + off);
                if (h.kind != cf::kCall) {
                    // The page's end sends calls only: anything else comes from
                    // a web process that does not follow the protocol, and its
                    // announced length is not trusted with a byte of memory.
                    std::fprintf(stderr, "[quorvale] a web process sent a bridge frame of an unknown kind; its channel is closed\n");
                    retire();
                    return;
                }
                if (h.length > kMaxMessageBytes) {
                    // Not read at all: skipped as it arrives, answered at once.
                    auto keep = shared_from_this();
                    reply_now(*this, h.seq, nullptr, "bridge message too large");
                    if (fd_ < 0) return;
                    size_t have = in_.size() - off - cf::kHeaderBytes;
                    size_t skip_now = std::min<size_t>(have, h.length);
                    skip_ = h.length - skip_now;
                    off += cf::kHeaderBytes + skip_now;
                    if (skip_ > 0) break;
                    continue;
                }
                if (in_.size() - off - cf::kHeaderBytes < h.length) break;
                std::string payload = in_.substr(off + cf::kHeaderBytes, h.length);
                off += cf::kHeaderBytes + h.length;
                auto keep = shared_from_this();
                take(h, payload);
                if (fd_ < 0) return;
            }
            in_.erase(0, off);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        ended = true;
        break;
    }
    if (ended) retire();
}

void Channel::take(const cf::Header& h, std::string_view payload) {
    auto it = g_views.find(view_);
    if (it == g_views.end()) return;
    auto window = it->second.window.lock();
    if (!window || window->closed()) return;
    handle_call(*window, *this, h.seq, payload);
}

// A page of one of the shell's web views asks for its channel: the reply
// carries the page's end of a new socket pair.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), "qv-bridge-channel") != 0) return FALSE;
    auto it = g_views.find(view);
    if (it == g_views.end()) return FALSE;  // not a view the shell built: left unanswered
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::fprintf(stderr, "[quorvale] no bridge channel for a page: %s\n", std::strerror(errno));
        return FALSE;
    }
    g_unix_set_fd_nonblocking(fds[0], TRUE, nullptr);
    auto ch = std::make_shared<Channel>(view, fds[0]);
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes fds[1]
    webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list("qv-bridge-channel", nullptr, list));
    g_object_unref(list);
    ch->start();
    auto& channels = it->second.channels;
    while (channels.size() >= kMaxChannelsPerView) {
        auto oldest = std::move(channels.front());
        channels.erase(channels.begin());
        oldest->shut();
    }
    channels.push_back(std::move(ch));
    return TRUE;
}

}  // namespace

void bridge_attach(GtkWindowImpl& window, WebKitWebView* view) {
    g_views[view] = ViewBridge{window.shared_from_this(), {}};
    g_object_weak_ref(G_OBJECT(view), [](gpointer, GObject* gone) {
        g_views.erase(reinterpret_cast<WebKitWebView*>(gone));
    }, nullptr);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

void bridge_deliver_event(GtkWindowImpl& window, const std::string& event, const Json& payload) {
    // Only a document that registered a listener for this event through an
    // admitted listen gets it: nothing at all reaches any other page.
    if (!window.has_page_listener(event) || !window.web_view()) return;
    auto it = g_views.find(window.web_view());
    if (it == g_views.end() || it->second.channels.empty()) return;
    Json msg = {{"event", event}, {"payload", payload}};
    // The newest channel is the page the view shows now.
    it->second.channels.back()->send(cf::kEvent, 0, msg.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string bridge_extension_dir() {
    if (auto exe = executable_path()) {
        std::string dir = exe->substr(0, exe->rfind('/'));
        // In a bundle: Contents/MacOS/<exe> beside Contents/Frameworks/web-extensions.
        std::string bundled = dir + "/../Frameworks/web-extensions";
        if (::access((bundled + "/" + kBridgeExtensionFile).c_str(), R_OK) == 0) return bundled;
    }
    return QV_BRIDGE_EXTENSION_DIR;
}

}  // namespace shell
