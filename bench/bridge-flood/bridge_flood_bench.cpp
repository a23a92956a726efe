// The main thread's worst latency while pages flood the command bridge.
//
// Probe: a D-Bus call that the application's main loop answers itself
// (org.gtk.Actions.List on the application's object, from this process
// over the test desktop's session bus), made one after another with 2 ms
// between them; each round trip is timed here with the monotonic clock.
//
// Floods, each in a fresh application on the same desktop:
//   quiet      the main window's page calls nothing (the baseline)
//   refused    a page on http://localhost:P, granted nothing, calls
//              set_active_project with a 16,000,000-character argument, ten
//              times one after another
//   admitted   the web app's page (http://127.0.0.1:P) calls
//              plugin:path|is_absolute with such an argument, ten times
//   renderer   code in the web process (the tests' stand-in extension) writes
//              200,000 small calls (plugin:app|name) on a channel of its own
//              as fast as the shell takes them
// The probe's figures count from the flood's start to its end (the page's
// or the extension's own marks); the quiet run counts 3 seconds.
//
// Usage: bridge_flood_bench [runs]   (default 3 launches per flood)
#include "bench_rig.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Probe {
    GDBusConnection* bus = nullptr;
    explicit Probe(const e2e::Desktop& desk) {
        auto addr = desk.env().get("DBUS_SESSION_BUS_ADDRESS");
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            addr ? addr->c_str() : "",
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) throw std::runtime_error(std::string("no session bus: ") + (error ? error->message : "?"));
    }
    ~Probe() {
        if (bus) g_object_unref(bus);
    }
    // One call's round trip in ms, or a negative value when it failed.
    double once() const {
        int64_t t0 = bench::now_ns();
        GError* error = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus, "app.quorvale.desktop", "/app/quorvale/desktop",
                                                  "org.gtk.Actions", "List", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
        int64_t t1 = bench::now_ns();
        if (error) g_error_free(error);
        if (!r) return -1;
        g_variant_unref(r);
        return bench::ms_between(t0, t1);
    }
};

struct Flood {
    const char* name;
    std::string url;  // the main window's page; "{port}" is the bench server's
    bool stand_in = false;
    std::string expect;  // the last call's answer, as the page reports it
};

struct Figures {
    std::vector<double> worst, p99, median, calls;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

bool has_line(const std::string& path, const std::string& text) {
    return e2e::read_file(path).find(text) != std::string::npos;
}

// One launch: probes from the flood's start to its end; false when it never started or ended.
bool run_once(const e2e::Desktop& desk, const e2e::Bundle& bundle, const Flood& f, int port, const std::string& dir,
              int run, Figures& out) {
    const std::string report = dir + "/report-" + std::to_string(run) + ".txt";
    const std::string hostile = dir + "/hostile-" + std::to_string(run) + ".txt";
    std::remove(report.c_str());
    std::remove(hostile.c_str());
    std::string url = f.url;
    if (auto p = url.find("{port}"); p != std::string::npos) url.replace(p, 6, std::to_string(port));
    e2e::Environment env;
    env.set("QUORVALE_URL", url);
    if (f.stand_in) {
        env.set("QV_TEST_HOSTILE", "flood");
        env.set("QV_TEST_HOSTILE_OUT", hostile);
    }
    // The server's marks file is fixed when it starts; this launch's page writes there.
    auto proc = bench::launch(desk, bundle.exe(), {}, env);
    Probe probe(desk);
    // Up: the application answers on the bus.
    for (auto until = std::chrono::steady_clock::now() + 30s; probe.once() < 0;) {
        if (std::chrono::steady_clock::now() >= until) return std::fprintf(stderr, "%s: never on the bus\n", f.name), false;
        std::this_thread::sleep_for(50ms);
    }
    const std::string marks = dir + "/marks.txt";
    auto started = [&] {
        if (f.stand_in) return has_line(hostile, "flood started");
        for (auto& m : bench::read_marks(marks))
            if (m.event == "mark" && m.detail == "started-" + std::to_string(run)) return true;
        return false;
    };
    auto ended = [&] {
        if (f.stand_in) return has_line(hostile, "flood done");  // checked below
        for (auto& m : bench::read_marks(marks))
            if (m.event == "mark" && m.detail == "done-" + std::to_string(run)) return true;
        return false;
    };
    const bool quiet = f.url.find("mode=idle") != std::string::npos && !f.stand_in;
    if (!quiet) {
        for (auto until = std::chrono::steady_clock::now() + 60s; !started();) {
            if (std::chrono::steady_clock::now() >= until) return std::fprintf(stderr, "%s: never started\n", f.name), false;
            std::this_thread::sleep_for(20ms);
        }
    } else {
        std::this_thread::sleep_for(1s);  // the page has loaded
    }
    std::vector<double> rtt;
    auto quiet_until = std::chrono::steady_clock::now() + 3s;
    auto cap = std::chrono::steady_clock::now() + 120s;
    int64_t last_look = bench::now_ns();
    bool done = false;
    while (!done) {
        double ms = probe.once();
        if (ms >= 0) rtt.push_back(ms);
        std::this_thread::sleep_for(2ms);
        if (quiet) {
            done = std::chrono::steady_clock::now() >= quiet_until;
        } else if (bench::ms_between(last_look, bench::now_ns()) > 100) {
            last_look = bench::now_ns();
            done = ended();
        }
        if (std::chrono::steady_clock::now() >= cap) return std::fprintf(stderr, "%s: never ended\n", f.name), false;
    }
    if (f.stand_in && !has_line(hostile, "flood done 200000")) {
        std::fprintf(stderr, "%s: %s\n", f.name, e2e::read_file(hostile).c_str());
        return false;
    }
    if (!f.expect.empty()) {
        // What the page's last call got: the flood is the one meant.
        // (The page posts it just after its "done" mark.)
        std::string last = "(no report)";
        for (auto until = std::chrono::steady_clock::now() + 10s;
             last == "(no report)" && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
            for (auto m : bench::read_marks(marks)) {
                if (m.event != "report") continue;
                auto j = shell::Json::parse(m.detail, nullptr, false);
                if (j.is_object() && j.value("run", "") == std::to_string(run)) last = j["last"].dump();
            }
        }
        if (last != f.expect) {
            std::fprintf(stderr, "%s: the last call got %s\n", f.name, last.c_str());
            return false;
        }
    }
    out.worst.push_back(percentile(rtt, 1.0));
    out.p99.push_back(percentile(rtt, 0.99));
    out.median.push_back(percentile(rtt, 0.5));
    out.calls.push_back(static_cast<double>(rtt.size()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    e2e::Desktop desk;
    e2e::Bundle bundle;
    bundle.add_web_extensions({QV_BRIDGE_EXTENSION, QV_HOSTILE_EXTENSION});
    const std::string dir = desk.dir("bench");
    e2e::write_file(dir + "/server.js", e2e::read_file(QV_BRIDGE_FLOOD_SERVER_JS));
    e2e::Environment server_env;
    server_env.set("QV_BENCH_REPORT", dir + "/marks.txt");
    // Marks carry the run's number, so one server serves every launch.
    auto server = bench::start_server(desk, dir + "/server.js", server_env);

    const Flood floods[] = {
        {"quiet (the page calls nothing)", "http://127.0.0.1:{port}/?mode=idle", false, ""},
        {"refused: localhost page, 10 calls of 16 MB", "http://localhost:{port}/?mode=big&cmd=set_active_project", false,
         R"({"e":"Command set_active_project not allowed by ACL","ok":false})"},
        {"admitted: web app page, 10 calls of 16 MB", "http://127.0.0.1:{port}/?mode=big&cmd=plugin:path%7Cis_absolute",
         false, R"({"ok":true,"v":true})"},
        {"renderer: 200,000 small calls on one channel", "http://127.0.0.1:{port}/?mode=idle", true, ""},
    };
    bool ok = true;
    std::vector<Figures> figures(std::size(floods));
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < std::size(floods); ++i) {
            Flood f = floods[i];
            const int id = r * 10 + static_cast<int>(i);  // tells each launch's marks apart
            f.url += "&run=" + std::to_string(id);
            ok = run_once(desk, bundle, f, server.port, dir, id, figures[i]) && ok;
            // The bus drops the ended instance's name; WebKit's helpers go.
            std::this_thread::sleep_for(500ms);
        }

    std::printf("main-thread latency: a D-Bus call the main loop answers, during each flood; %d launches each\n",
                runs);
    std::printf("each row: median over launches [min .. max] (n launches)\n");
    for (size_t i = 0; i < std::size(floods); ++i) {
        std::printf("%s\n", floods[i].name);
        bench::print_row("  worst round trip", figures[i].worst);
        bench::print_row("  99th percentile", figures[i].p99);
        bench::print_row("  median", figures[i].median);
        bench::print_row("  probes per launch", figures[i].calls, "");
    }
    std::printf("aim: worst round trip at most 50 ms under every flood\n");
    return ok ? 0 : 1;
}
