// A test-only web process extension standing in for a compromised renderer:
// it talks to the shell the way the bridge's own extension does, but not as
// the protocol says. What it does is chosen by QV_TEST_HOSTILE ("channels" or
// "frame"); what it saw is written as one line to QV_TEST_HOSTILE_OUT.
//   channels: says it is about to start (QV_TEST_HOSTILE_OUT + ".started"),
//             waits half a second (the test counts the shell's descriptors),
//             asks for 5,000 channels, one after another, and keeps them all
//             open; then, on the newest, makes one proper call (the shell must
//             still serve it).
//   frame:    asks for one channel and announces a frame of a kind no page
//             sends, 0xFFFFFFF0 bytes long, then writes up to 256 MiB of it.
#include "shell/bridge/channel_frame.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// One call of plugin:app|name on `fd` with the page's address; the reply's
// text, or "" when the channel gives none within 10 s.
std::string call_name(int fd, const std::string& href) {
    std::string frame;
    cf::append(frame, cf::kCall, 1, href + "\n" + R"({"id":1,"cmd":"plugin:app|name","args":{}})");
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return "";
    std::string in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return "";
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
        g_timeout_add(500, +[](gpointer p) -> gboolean {
            ask(static_cast<Flood*>(p));
            return G_SOURCE_REMOVE;
        }, f);
    } else if (f->mode == "frame") {
        webkit_web_page_send_message_to_view(f->page, webkit_user_message_new("qv-bridge-channel", nullptr), nullptr,
                                             on_frame_channel, nullptr);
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
