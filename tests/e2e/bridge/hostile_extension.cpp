// A test-only web process extension standing in for a compromised renderer:
// it talks to the shell the way the bridge's own extension does, but not as
// the protocol says. What it does is chosen by QV_TEST_HOSTILE; what it saw is
// written to QV_TEST_HOSTILE_OUT, a line each.
//   channels: says it is about to start (QV_TEST_HOSTILE_OUT + ".started"),
//             waits for the test's go (QV_TEST_HOSTILE_OUT + ".go", once it
//             has counted the shell's descriptors; a minute at most), asks
//             for 5,000 channels, one after another, and keeps them all
//             open; then, on the newest, makes one proper call (the shell must
//             still serve it).
//   frame:    asks for one channel and announces a frame of a kind no page
//             sends, 0xFFFFFFF0 bytes long, then writes up to 256 MiB of it.
//   crowd:    asks for four more channels, so that the shell closes the
//             page's own (a view keeps four), and says "crowd done".
//   claim:    once the page has been shown for 3 s, asks for a channel and
//             calls set_active_project ("/p/Claimed") on it, its address line
//             claiming QV_TEST_HOSTILE_CLAIM (the page's own address when
//             empty): "claim <reply>".
//   head:     once the page has been shown for 3 s, on a channel of its own
//             with the page's own address: a 16 MiB set_active_project call
//             of which only the first 300 KiB are written before it waits
//             for a reply (10 s at most): "early yes|no <reply>"; then the
//             rest of it, and a call of plugin:app|name: "next <reply>"; and
//             a plugin:app|name call whose arguments do not parse:
//             "unparsed <reply>".
//   flood:    once the page has been shown for 3 s, on a channel of its own:
//             200,000 calls of plugin:app|name with the page's address,
//             written as fast as the shell takes them while the replies are
//             read: "flood started", then "flood done <replies>" (for the
//             main-thread benchmark).
#include "shell/bridge/channel_frame.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace {

namespace cf = shell::channel_frame;

constexpr int kChannels = 5000;

struct Flood {
    WebKitWebPage* page = nullptr;
    std::string mode;
    int asked = 0, answered = 0, with_fd = 0;
    int newest = -1;
    int waited = 0;  // looks for the test's go
};

void write_out(const std::string& line) {
    const char* out = std::getenv("QV_TEST_HOSTILE_OUT");
    if (!out) return;
    if (FILE* f = std::fopen(out, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

void write_started() {
    const char* out = std::getenv("QV_TEST_HOSTILE_OUT");
    if (!out) return;
    if (FILE* f = std::fopen((std::string(out) + ".started").c_str(), "w")) std::fclose(f);
}

int take_fd(GObject* source, GAsyncResult* res) {
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), res, nullptr);
    int fd = -1;
    if (reply) {
        GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
        if (fds && g_unix_fd_list_get_length(fds) == 1) fd = g_unix_fd_list_get(fds, 0, nullptr);
        g_object_unref(reply);
    }
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The next reply's text on `fd`, or "" when none comes within `ms`.
std::string read_reply(int fd, int ms = 10000) {
    std::string in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return "";
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        in.append(buf, static_cast<size_t>(n));
        if (in.size() >= cf::kHeaderBytes) {
            cf::Header h = cf::read_header(in.data());
            if (in.size() >= cf::kHeaderBytes + h.length) return in.substr(cf::kHeaderBytes, h.length);
        }
    }
}

// One call on `fd`: the address line, then the message; the reply's text.
std::string call(int fd, const std::string& href, const std::string& message) {
    std::string frame;
    cf::append(frame, cf::kCall, 1, href + "\n" + message);
    return write_all(fd, frame) ? read_reply(fd) : "";
}

// One call of plugin:app|name on `fd` with the page's address.
std::string call_name(int fd, const std::string& href) {
    return call(fd, href, R"({"id":1,"cmd":"plugin:app|name","args":{}})");
}

std::string page_uri(WebKitWebPage* page) {
    const char* uri = webkit_web_page_get_uri(page);
    return uri ? uri : "";
}

// The claim and head modes, on a channel of their own.
void on_probe_channel(GObject* source, GAsyncResult* res, gpointer user) {
    auto* f = static_cast<Flood*>(user);
    int fd = take_fd(source, res);
    if (fd < 0) return write_out(f->mode + " no channel");
    // Blocking reads and writes on the web process's main thread are fine for a stand-in.
    const std::string href = page_uri(f->page);
    if (f->mode == "flood") {
        write_out("flood started");
        constexpr int kCalls = 200000;
        std::thread([fd, href] {
            std::string batch;
            for (int i = 1; i <= kCalls; ++i) {
                cf::append(batch, cf::kCall, static_cast<uint32_t>(i),
                           href + "\n{\"id\":" + std::to_string(i) + R"(,"cmd":"plugin:app|name","args":{}})");
                if (i % 1000 == 0 || i == kCalls) {
                    if (!write_all(fd, batch)) return;
                    batch.clear();
                }
            }
        }).detach();
        std::thread([fd] {
            std::string in;
            int replies = 0;
            char buf[65536];
            while (replies < kCalls) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t off = 0;
                while (in.size() - off >= cf::kHeaderBytes) {
                    cf::Header h = cf::read_header(in.data() + off);
                    if (in.size() - off - cf::kHeaderBytes < h.length) break;
                    off += cf::kHeaderBytes + h.length;
                    ++replies;
                }
                in.erase(0, off);
            }
            write_out("flood done " + std::to_string(replies));
        }).detach();
        return;
    }
    if (f->mode == "claim") {
        const char* claim = std::getenv("QV_TEST_HOSTILE_CLAIM");
        std::string as = claim && *claim ? claim : href;
        write_out("claim " + call(fd, as, R"({"id":1,"cmd":"set_active_project","args":{"path":"/p/Claimed"}})"));
        return;
    }
    // head: a call the grant check refuses, most of it not yet written.
    const std::string head = href + "\n" + R"({"id":2,"cmd":"set_active_project","args":{"path":")";
    const std::string tail = R"("}})";
    const size_t length = (16u << 20) - 64;
    std::string frame;
    cf::put_u32(frame, static_cast<uint32_t>(length));
    frame.push_back(cf::kCall);
    cf::put_u32(frame, 2);
    frame += head;
    frame.append((300u << 10) - head.size(), 'x');
    bool ok = write_all(fd, frame);
    std::string early = ok ? read_reply(fd) : "";
    write_out(std::string("early ") + (early.empty() ? "no" : "yes ") + early);
    std::string rest(length - (300u << 10) - tail.size(), 'x');
    rest += tail;
    ok = ok && write_all(fd, rest);
    if (early.empty() && ok) read_reply(fd, 20000);  // the answer to the whole of it
    write_out("next " + (ok ? call_name(fd, href) : std::string()));
    write_out("unparsed " + call(fd, href, R"({"id":3,"cmd":"plugin:app|name","args":[[[}})"));
}

// Waits until the page has been on an http address for 3 s, then starts the probe.
gboolean probe_when_settled(gpointer user) {
    auto* f = static_cast<Flood*>(user);
    if (page_uri(f->page).rfind("http", 0) != 0) return G_SOURCE_CONTINUE;
    g_timeout_add(3000, +[](gpointer p) -> gboolean {
        auto* fl = static_cast<Flood*>(p);
        webkit_web_page_send_message_to_view(fl->page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                             on_probe_channel, fl);
        return G_SOURCE_REMOVE;
    }, f);
    return G_SOURCE_REMOVE;
}

void on_crowd_reply(GObject* source, GAsyncResult* res, gpointer user) {
    auto* f = static_cast<Flood*>(user);
    if (take_fd(source, res) >= 0) ++f->with_fd;  // kept open
    if (++f->answered < 4) {
        webkit_web_page_send_message_to_view(f->page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                             on_crowd_reply, f);
        return;
    }
    write_out("crowd done " + std::to_string(f->with_fd));
}

void ask(Flood* f);

void on_reply(GObject* source, GAsyncResult* res, gpointer user) {
    auto* f = static_cast<Flood*>(user);
    int fd = take_fd(source, res);
    ++f->answered;
    if (fd >= 0) {
        // Every channel is kept open, as a renderer hoarding them would.
        ++f->with_fd;
        f->newest = fd;
    }
    if (f->answered < kChannels) return ask(f);
    const char* uri = webkit_web_page_get_uri(f->page);
    int fd_now = f->newest;
    std::string href = uri ? uri : "";
    // A blocking read on the web process's main thread is fine for a stand-in.
    std::string reply = fd_now >= 0 ? call_name(fd_now, href) : "";
    write_out("channels " + std::to_string(f->with_fd) + " reply " + reply);
}

void ask(Flood* f) {
    ++f->asked;
    webkit_web_page_send_message_to_view(f->page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                         on_reply, f);
}

void on_frame_channel(GObject* source, GAsyncResult* res, gpointer) {
    int fd = take_fd(source, res);
    if (fd < 0) return write_out("frame no channel");
    std::thread([fd] {
        std::string header;
        cf::put_u32(header, 0xFFFFFFF0u);
        header.push_back('x');
        cf::put_u32(header, 0);
        std::string block(1 << 20, 'x');
        size_t written = 0;
        int error = 0;
        if (::write(fd, header.data(), header.size()) < 0) error = errno;
        while (error == 0 && written < (256u << 20)) {
            ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            written += static_cast<size_t>(n);
        }
        ::close(fd);
        write_out("frame written " + std::to_string(written) + " closed " + (error ? "yes" : "no"));
    }).detach();
}

gboolean start(gpointer user) {
    auto* f = static_cast<Flood*>(user);
    if (f->mode == "channels") {
        // Room for every descriptor on this side.
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        write_started();
        g_timeout_add(20, +[](gpointer p) -> gboolean {
            auto* fl = static_cast<Flood*>(p);
            const char* out = std::getenv("QV_TEST_HOSTILE_OUT");
            if (++fl->waited < 3000 && out && ::access((std::string(out) + ".go").c_str(), F_OK) != 0)
                return G_SOURCE_CONTINUE;
            ask(fl);
            return G_SOURCE_REMOVE;
        }, f);
    } else if (f->mode == "frame") {
        webkit_web_page_send_message_to_view(f->page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                             on_frame_channel, nullptr);
    } else if (f->mode == "crowd") {
        webkit_web_page_send_message_to_view(f->page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                             on_crowd_reply, f);
    } else if (f->mode == "claim" || f->mode == "head" || f->mode == "flood") {
        g_timeout_add(50, probe_when_settled, f);
    }
    return G_SOURCE_REMOVE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    const char* mode = std::getenv("QV_TEST_HOSTILE");
    if (!mode) return;
    auto* f = new Flood;  // lives as long as the web process
    f->page = page;
    f->mode = mode;
    // After the page's own channel: the attack comes from a page that has one.
    g_timeout_add(2000, start, f);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
