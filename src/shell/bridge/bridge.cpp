#include "shell/bridge/bridge.h"

#include "shell/acl/acl.h"
#include "shell/core/app_core.h"
#include "shell/base/executable.h"
#include "shell/async/task_pool.h"
#include "shell/bridge/call_message.h"
#include "shell/bridge/channel_frame.h"
#include "shell/bridge/core_commands.h"
#include "shell/window/gtk_window.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace shell {

namespace {

namespace cf = channel_frame;

constexpr std::array<std::string_view, 9> kCoreAreas = {"app",  "event", "image",     "menu",  "path",
                                                        "resources", "tray", "webview", "window"};

bool is_local_page(const url::Url& u) { return u.scheme() == kPageScheme && u.host() == kPageHost; }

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
// Replies queued for a page are kept in chunks of about this size.
constexpr size_t kOutChunkBytes = 64u << 10;
// The largest message; a larger frame is not read at all.
constexpr size_t kMaxMessageBytes = 16u << 20;
// A call is judged by this much of its frame at most: the caller's address
// line and the message's head. A frame whose head does not end within it is
// malformed; one longer than this is judged on it before the rest arrives,
// so a refused call's arguments are skipped unread.
constexpr size_t kHeadWindow = 256u << 10;
// An admitted message longer than this is parsed off the main thread (on
// the task pool, kMaxParsesAtOnce at a time, the rest waiting in arrival
// order); the channel takes no further frame until it is done, so its
// calls keep their order and each channel has one such message in flight.
constexpr size_t kParseInlineBytes = 64u << 10;
constexpr int kMaxParsesAtOnce = 2;
// One wake of a channel reads and takes frames for this long at most, then
// yields to the main loop; what is left waits for the loop to be idle (or
// for the socket's next wake). Reading stops at kReadPerWake too.
constexpr auto kWakeBudget = std::chrono::milliseconds(2);
constexpr size_t kReadPerWake = 1u << 20;
// Channels a view keeps (a page that left may still call from its pagehide on
// the old one); a web process that asks for more gets them at the price of
// the oldest, so it can never pile up descriptors in this process.
constexpr size_t kMaxChannelsPerView = 4;
// How long after a commit the document that was left may still call (its
// pagehide handler runs as it goes).
constexpr auto kLeftPageAllowance = std::chrono::seconds(2);
// A call whose claimed caller fits no document the shell saw the view commit
// may come from a document whose commit the shell has not heard of yet (the
// web process reports it on another connection): its channel waits for the
// view's next commit, this long at most, before the call is refused.
constexpr auto kUnknownCallerWait = std::chrono::seconds(2);

class Channel;

// The shell's own web views and their channels, newest last, and what the
// shell itself saw the view show: the origin of the document committed last
// and of the one before it, with the time it was left. Main thread only.
struct ViewBridge {
    std::weak_ptr<GtkWindowImpl> window;
    std::vector<std::shared_ptr<Channel>> channels;
    std::string committed_origin;
    std::string left_origin;
    std::chrono::steady_clock::time_point left_at{};
};
std::map<WebKitWebView*, ViewBridge> g_views;

// An origin as a comparable text: scheme, host and port; empty for an
// address without a host, which no page calls from.
std::string origin_key(const url::Url& u) {
    if (!u.has_host() || u.host().empty()) return {};
    std::string k(u.scheme());
    k += "://";
    k += u.host();
    if (auto p = u.port()) k += ":" + std::to_string(*p);
    return k;
}

std::string origin_key(const char* uri) {
    auto u = url::Url::parse(uri ? uri : "");
    return u ? origin_key(*u) : std::string();
}

// Whether the web process's claim of who calls fits what the UI process
// saw the view show: the origin of its address at its last commit, or,
// briefly, that of the document it left then.
bool caller_fits_view(const ViewBridge& vb, const url::Url& claimed) {
    const std::string key = origin_key(claimed);
    if (key.empty()) return false;
    if (key == vb.committed_origin) return true;
    return key == vb.left_origin && std::chrono::steady_clock::now() - vb.left_at < kLeftPageAllowance;
}

// A call judged and admitted: what the reply needs and the handler gets.
struct Admitted {
    uint32_t seq = 0;
    call_message::Head head;
    std::string href;
};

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
        // Small frames share a chunk; what was sent is dropped a chunk at a
        // time, so nothing queued is ever moved.
        if (out_.empty() || out_.back().size() + cf::kHeaderBytes + payload.size() > kOutChunkBytes)
            out_.emplace_back();
        cf::append(out_.back(), kind, seq, payload);
        out_queued_ += cf::kHeaderBytes + payload.size();
        flush();
    }

    // The off-thread parse of the admitted call that held this channel ended.
    void parsed(Admitted call, bool ok, InvokeBody body);
    // The view committed a document: a call waiting for that is judged again.
    void view_committed() {
        if (!awaiting_view_) return;
        awaiting_view_ = false;
        if (wait_timer_) g_source_remove(wait_timer_);
        wait_timer_ = 0;
        resume_later();
    }

private:
    enum class Took { NeedBytes, OutOfTime, Parsing, AwaitingView, Closed };

    void close() {
        if (watch_) g_source_remove(watch_);
        watch_ = 0;
        if (resume_) g_source_remove(resume_);
        resume_ = 0;
        if (wait_timer_) g_source_remove(wait_timer_);
        wait_timer_ = 0;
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
        while (!out_.empty()) {
            const std::string& chunk = out_.front();
            ssize_t n = ::send(fd_, chunk.data() + out_off_, chunk.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                out_off_ += static_cast<size_t>(n);
                out_queued_ -= static_cast<size_t>(n);
                if (out_off_ == chunk.size()) {
                    out_.pop_front();
                    out_off_ = 0;
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                break;
            } else {
                retire();
                return;
            }
        }
        if (out_queued_ > kMaxQueuedBytes) {
            std::fprintf(stderr, "[quorvale] a page read none of its replies; its bridge channel is closed\n");
            retire();
            return;
        }
        update_watch();
    }
    void update_watch() {
        if (fd_ < 0) return;
        size_t queued = out_queued_;
        int cond = G_IO_HUP | G_IO_ERR;
        if (queued < kPauseReadingBytes && !parsing_ && !backlog_ && !awaiting_view_) cond |= G_IO_IN;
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
        if (self->fd_ >= 0 && (cond & G_IO_IN)) self->pump();
        else if (self->fd_ >= 0 && (cond & (G_IO_HUP | G_IO_ERR))) {
            self->watch_ = 0;
            self->retire();
            return G_SOURCE_REMOVE;
        }
        // A source that update_watch or retire replaced is already destroyed.
        return G_SOURCE_CONTINUE;
    }
    // Takes what is buffered and reads on, for one wake's budget.
    void pump();
    // Takes the frames buffered, judging each; stops at `deadline`.
    Took take_frames(std::chrono::steady_clock::time_point deadline);
    // The next frame is left waiting: when the loop is idle, it is taken.
    void resume_later() {
        if (resume_ || fd_ < 0) return;
        resume_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer user) -> gboolean {
            auto* self = static_cast<Channel*>(user);
            self->resume_ = 0;
            auto keep = self->shared_from_this();
            self->pump();
            return G_SOURCE_REMOVE;
        }, this, nullptr);
    }
    // Hands the held call's complete frame, at the start of the buffer, to be parsed.
    void start_parse();
    // The first frame's caller is not known yet: wait for the view's next
    // commit, until `unknown_until_` at most.
    void await_view() {
        awaiting_view_ = true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*unknown_until_ - std::chrono::steady_clock::now());
        if (wait_timer_) g_source_remove(wait_timer_);
        wait_timer_ = g_timeout_add(static_cast<guint>(std::max<int64_t>(left.count(), 1)), +[](gpointer user) -> gboolean {
            auto* self = static_cast<Channel*>(user);
            self->wait_timer_ = 0;
            self->awaiting_view_ = false;
            auto keep = self->shared_from_this();
            self->pump();
            return G_SOURCE_REMOVE;
        }, this);
    }

    WebKitWebView* view_;
    int fd_;
    guint watch_ = 0;
    int cond_ = 0;
    guint resume_ = 0;
    std::string in_;
    // Frames to send, in chunks; the first is sent from out_off_ on.
    std::deque<std::string> out_;
    size_t out_off_ = 0;
    size_t out_queued_ = 0;
    // Bytes still to skip of a frame not read (too large, or refused before
    // all of it arrived).
    size_t skip_ = 0;
    // The frame at the start of `in_`, admitted before all of it arrived.
    std::optional<Admitted> held_;
    // Its message is being parsed off the main thread: no frame is taken.
    bool parsing_ = false;
    // The wake's budget ran out with frames left: reading waits for them.
    bool backlog_ = false;
    // The first frame's caller fits no document the view committed yet: the
    // channel waits for the next commit, until this time at most.
    bool awaiting_view_ = false;
    std::optional<std::chrono::steady_clock::time_point> unknown_until_;
    guint wait_timer_ = 0;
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

enum class Verdict {
    Answered,       // refused or malformed, and told so
    Admitted,       // with what the call needs
    UnknownCaller,  // not judged yet: the caller fits no document the view committed
};

// Judges one call from the start of its frame: the sending document's
// address, a line feed, the message's head. An unknown caller is refused
// when `final`.
Verdict judge(GtkWindowImpl& window, const ViewBridge& vb, Channel& ch, uint32_t seq, std::string_view start,
              bool whole, bool final, Admitted& call) {
    auto nl = start.find('\n');
    call_message::Head head;
    auto scan = nl == std::string_view::npos ? call_message::HeadScan::Malformed
                                             : call_message::scan_head(start.substr(nl + 1), whole, head);
    // A head that does not end within the window is not waited for.
    if (scan != call_message::HeadScan::Found || head.id.is_null()) {
        reply_now(ch, seq, head.id, "malformed bridge message");
        return Verdict::Answered;
    }
    // The caller is the main frame's document that sent the call, with the
    // address it had when its window object was made (a document no longer
    // shown sends none and is refused), as far as that fits what this
    // process saw the view show: the web process is not trusted with it.
    std::string_view href = start.substr(0, nl);
    auto page = url::Url::parse(href);
    bool admitted = page && caller_fits_view(vb, *page);
    if (page && !admitted && !final) return Verdict::UnknownCaller;
    if (admitted) {
        acl::CallOrigin origin;
        origin.local = is_local_page(*page);
        origin.url = &*page;
        std::lock_guard lk(g_authority_mu);
        AppCore* core = window.app().core();
        admitted = !core->authority.check(head.cmd, window.label(), window.label(), origin).empty();
    }
    if (!admitted) {
        reply_now(ch, seq, head.id, acl::refusal_text(head.cmd));
        return Verdict::Answered;
    }
    call = Admitted{seq, std::move(head), std::string(href)};
    return Verdict::Admitted;
}

// Hands an admitted call, its arguments decoded, to its handler.
void dispatch(GtkWindowImpl& window, Channel& ch, Admitted admitted, InvokeBody body) {
    Invoke call;
    call.name = std::move(admitted.head.cmd);
    call.body = std::move(body);
    call.window = window.shared_from_this();
    call.webview_label = window.label();
    call.page_url = std::move(admitted.href);
    call.app = window.app();
    call.responder =
        std::make_shared<ChannelResponder>(window.app(), ch.shared_from_this(), admitted.seq, std::move(admitted.head.id));
    route(window.app().core(), call);
}

// The window of a view, while it is open.
std::shared_ptr<GtkWindowImpl> window_of(WebKitWebView* view) {
    auto it = g_views.find(view);
    if (it == g_views.end()) return nullptr;
    auto window = it->second.window.lock();
    return window && !window->closed() ? window : nullptr;
}

// Admitted messages waiting for their off-thread parse, in arrival order:
// one per channel at most. Main thread only.
struct ParseJob {
    std::weak_ptr<Channel> channel;
    AppHandle app;
    std::string frame;  // header and payload
    size_t message_at = 0;
    Admitted call;
};
// Never destroyed: a job still waiting at exit holds the application's core,
// which must not go down with the static objects.
std::deque<ParseJob>& g_parses_waiting = *new std::deque<ParseJob>;
int g_parses_running = 0;

void run_parses() {
    while (g_parses_running < kMaxParsesAtOnce && !g_parses_waiting.empty()) {
        ParseJob job = std::move(g_parses_waiting.front());
        g_parses_waiting.pop_front();
        if (job.channel.expired()) continue;
        ++g_parses_running;
        spawn_blocking([job = std::move(job)]() mutable {
            InvokeBody body;
            std::string_view text(job.frame);
            bool ok = call_message::decode_body(text.substr(job.message_at), job.call.head, body);
            std::string().swap(job.frame);
            AppHandle app = job.app;
            app.run_on_main([job = std::move(job), ok, body = std::move(body)]() mutable {
                --g_parses_running;
                if (auto c = job.channel.lock()) c->parsed(std::move(job.call), ok, std::move(body));
                run_parses();
            });
        });
    }
}

void Channel::start_parse() {
    cf::Header h = cf::read_header(in_.data());
    const size_t end = cf::kHeaderBytes + h.length;
    std::string rest = in_.substr(end);
    in_.resize(end);
    ParseJob job;
    job.channel = weak_from_this();
    if (auto window = window_of(view_)) job.app = window->app();
    job.frame = std::exchange(in_, std::move(rest));
    job.call = std::move(*held_);
    held_.reset();
    // Past the address line: the message itself.
    job.message_at = cf::kHeaderBytes + job.call.href.size() + 1;
    if (!job.app) return;  // the window is closing
    parsing_ = true;
    g_parses_waiting.push_back(std::move(job));
    run_parses();
}

void Channel::parsed(Admitted call, bool ok, InvokeBody body) {
    parsing_ = false;
    if (fd_ < 0) return;
    auto keep = shared_from_this();
    if (!ok) {
        reply_now(*this, call.seq, call.head.id, "malformed bridge message");
    } else if (auto window = window_of(view_)) {
        dispatch(*window, *this, std::move(call), std::move(body));
    }
    if (fd_ < 0) return;
    resume_later();
    update_watch();
}

Channel::Took Channel::take_frames(std::chrono::steady_clock::time_point deadline) {
    size_t off = 0;
    Took took = Took::NeedBytes;
    while (skip_ == 0 && in_.size() - off >= cf::kHeaderBytes) {
        cf::Header h = cf::read_header(in_.data() + off);
        if (h.kind != cf::kCall) {
            // The page's end sends calls only: anything else comes from a web
            // process that does not follow the protocol, and its announced
            // length is not trusted with a byte of memory.
            std::fprintf(stderr, "[quorvale] a web process sent a bridge frame of an unknown kind; its channel is closed\n");
            retire();
            return Took::Closed;
        }
        const size_t have = in_.size() - off - cf::kHeaderBytes;
        const bool whole = have >= h.length;
        // Passes this frame: what is buffered now, the rest as it arrives.
        auto skip_frame = [&] {
            size_t now = std::min<size_t>(have, h.length);
            skip_ = h.length - now;
            off += cf::kHeaderBytes + now;
        };
        if (h.length > kMaxMessageBytes) {
            // Not read at all: skipped as it arrives, answered at once.
            reply_now(*this, h.seq, nullptr, "bridge message too large");
            if (fd_ < 0) return Took::Closed;
            skip_frame();
        } else if (!held_) {
            if (!whole && have < kHeadWindow) break;
            std::string_view start(in_.data() + off + cf::kHeaderBytes, std::min<size_t>(have, h.length));
            if (!whole) start = start.substr(0, kHeadWindow);
            auto window = window_of(view_);
            auto vb = g_views.find(view_);
            Admitted call;
            Verdict verdict = Verdict::Answered;
            if (window && vb != g_views.end()) {
                const bool final = unknown_until_ && std::chrono::steady_clock::now() >= *unknown_until_;
                verdict = judge(*window, vb->second, *this, h.seq, start, whole, final, call);
            }
            if (verdict == Verdict::UnknownCaller) {
                if (!unknown_until_) unknown_until_ = std::chrono::steady_clock::now() + kUnknownCallerWait;
                in_.erase(0, off);
                return Took::AwaitingView;
            }
            unknown_until_.reset();
            if (verdict == Verdict::Answered) {
                // (Also when the window is going: nobody to answer for.)
                if (fd_ < 0) return Took::Closed;
                skip_frame();
            } else if (whole && h.length <= kParseInlineBytes) {
                std::string_view message = start.substr(call.href.size() + 1);
                InvokeBody body;
                if (call_message::decode_body(message, call.head, body)) {
                    dispatch(*window, *this, std::move(call), std::move(body));
                } else {
                    reply_now(*this, call.seq, call.head.id, "malformed bridge message");
                }
                if (fd_ < 0) return Took::Closed;
                off += cf::kHeaderBytes + h.length;
            } else {
                // Parsed off the main thread once all of it is here; its bytes
                // gather from the start of the buffer.
                held_ = std::move(call);
                in_.erase(0, off);
                off = 0;
                in_.reserve(cf::kHeaderBytes + h.length);
                continue;
            }
        } else {
            if (!whole) break;
            start_parse();
            return parsing_ ? Took::Parsing : Took::NeedBytes;
        }
        if (std::chrono::steady_clock::now() >= deadline && in_.size() - off >= cf::kHeaderBytes) {
            took = Took::OutOfTime;
            break;
        }
    }
    in_.erase(0, off);
    return took;
}

void Channel::pump() {
    if (fd_ < 0 || parsing_ || awaiting_view_) return;
    backlog_ = false;
    const auto deadline = std::chrono::steady_clock::now() + kWakeBudget;
    size_t read = 0;
    char buf[65536];
    for (;;) {
        switch (take_frames(deadline)) {
            case Took::Closed:
                return;
            case Took::Parsing:
                update_watch();
                return;
            case Took::AwaitingView:
                await_view();
                update_watch();
                return;
            case Took::OutOfTime:
                backlog_ = true;
                resume_later();
                update_watch();
                return;
            case Took::NeedBytes:
                break;
        }
        // The socket stays readable: its next wake, after the loop's other work, reads on.
        if (read >= kReadPerWake || std::chrono::steady_clock::now() >= deadline) {
            update_watch();
            return;
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            read += static_cast<size_t>(n);
            size_t used = std::min(skip_, static_cast<size_t>(n));
            skip_ -= used;
            in_.append(buf + used, static_cast<size_t>(n) - used);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            update_watch();
            return;
        }
        retire();
        return;
    }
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

// The view committed a document: its origin is the caller the shell expects.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto it = g_views.find(view);
    if (it == g_views.end()) return;
    ViewBridge& vb = it->second;
    std::string key = origin_key(webkit_web_view_get_uri(view));
    if (key != vb.committed_origin) {
        vb.left_origin = std::exchange(vb.committed_origin, std::move(key));
        vb.left_at = std::chrono::steady_clock::now();
    }
    for (auto& c : vb.channels) c->view_committed();
}

}  // namespace

void bridge_attach(GtkWindowImpl& window, WebKitWebView* view) {
    ViewBridge vb;
    vb.window = window.shared_from_this();
    g_views[view] = std::move(vb);
    g_object_weak_ref(G_OBJECT(view), [](gpointer, GObject* gone) {
        g_views.erase(reinterpret_cast<WebKitWebView*>(gone));
    }, nullptr);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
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
