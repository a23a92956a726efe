// Load marks: a library preloaded (LD_PRELOAD) into the program a benchmark
// measures, so the program itself carries no measuring code. It stands in
// front of a few WebKitGTK calls and appends one line per event to the file
// named by QV_BENCH_MARKS:
//
//   <event> <CLOCK_MONOTONIC ns> <detail>
//
//   preload   <ns> -             the library's constructor ran (dynamic loading done)
//   load_uri  <ns> <uri>         webkit_web_view_load_uri was called
//   eval      <ns> <first bytes> webkit_web_view_evaluate_javascript was called
//   started / committed / finished <ns> <uri>   the view's load-changed signal
//
// steady_clock and Node.js's process.hrtime read the same clock, so a
// benchmark can set these beside its own and a server's timestamps.
#include <webkit2/webkit2.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_fd = -1;

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void mark(const char* event, long long ns, const char* detail) {
    if (g_fd < 0) return;
    std::string line = std::string(event) + " " + std::to_string(ns) + " ";
    for (const char* p = detail ? detail : "-"; *p && line.size() < 300; ++p)
        line.push_back(*p == '\n' || *p == '\r' ? ' ' : *p);
    line.push_back('\n');
    // One write per line with O_APPEND: lines from several threads never interleave.
    (void)!::write(g_fd, line.data(), line.size());
}

__attribute__((constructor)) void open_marks() {
    long long t = now_ns();
    const char* path = std::getenv("QV_BENCH_MARKS");
    if (path) g_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Children (WebKit's own processes, a local server) are not measured.
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("QV_BENCH_MARKS");
    mark("preload", t, "-");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
    long long t = now_ns();
    const char* name = ev == WEBKIT_LOAD_STARTED     ? "started"
                       : ev == WEBKIT_LOAD_COMMITTED ? "committed"
                       : ev == WEBKIT_LOAD_FINISHED  ? "finished"
                                                     : nullptr;
    if (name) mark(name, t, webkit_web_view_get_uri(view));
}

void watch(WebKitWebView* view) {
    static GQuark q = g_quark_from_static_string("qv-bench-watched");
    if (g_object_get_qdata(G_OBJECT(view), q)) return;
    g_object_set_qdata(G_OBJECT(view), q, GINT_TO_POINTER(1));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    static auto real = next<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
    mark("load_uri", now_ns(), uri);
    watch(view);
    real(view, uri);
}

void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length,
                                         const char* world_name, const char* source_uri, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data) {
    using Fn = void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                        GAsyncReadyCallback, gpointer);
    static auto real = next<Fn>("webkit_web_view_evaluate_javascript");
    std::string head(script, length < 0 ? std::strlen(script) : static_cast<size_t>(length));
    if (head.size() > 120) head.resize(120);
    mark("eval", now_ns(), head.c_str());
    watch(view);
    real(view, script, length, world_name, source_uri, cancellable, callback, user_data);
}

}  // extern "C"
