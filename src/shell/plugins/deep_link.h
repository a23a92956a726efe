// The deep-link plugin ("deep-link"): links on the application's own URL
// schemes (the "deep-link" facility settings, {"desktop": {"schemes": [...]}}).
//
// The operating system starts the application with a link as its argument, or
// hands a link to the running instance through the GTK application's open
// hand-over (a second process forwards it and ends at once). The plugin keeps
// only the links on the configured schemes, bounded in number and length, and
// hands each such list to the delivery gate, which may refuse it (it is then
// left out: neither kept nor emitted); a delivery it takes goes to the
// listeners registered with on_open_url, then out as the event
// "deep-link://new-url" whose payload is the JSON array of the link texts
// (native event listeners synchronously, then the pages). The pages'
// "get_current" answers the last delivery's links, null before the first.
// What a delivery or the launch leaves out is told, as a count, to the
// listener the plugin was made with: by this process also when it only hands
// its links over to the running instance.
//
// A link that starts the application is delivered after the setup hook has
// run, so a listener that the setup hook registers sees it, once.
#pragma once

#include "shell/core/plugin.h"
#include "shell/base/json.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

namespace deep_link {

// The event on which each delivery is emitted.
inline constexpr std::string_view kEvent = "deep-link://new-url";
// Bounds on what a caller can hand over: further links of one delivery are
// dropped, and so is a link longer than this (never cut, which would change it).
inline constexpr size_t kMaxUrlsPerDelivery = 16;
inline constexpr size_t kMaxUrlLength = 8192;

// The schemes of the facility settings ({"deep-link": {"desktop": {"schemes"}}}),
// lowercased; entries that are not valid scheme texts are left out.
std::vector<std::string> configured_schemes(const Json& facility_settings);

// Whether `text` begins with one of `schemes` (lowercase) and a colon, the
// scheme in any letter case, whatever else it holds.
bool on_scheme(std::string_view text, const std::vector<std::string>& schemes);

// Whether `text` is a link on one of `schemes` (lowercase): it begins with the
// scheme, compared without regard to case, and a colon; it is at most
// kMaxUrlLength bytes, valid UTF-8, and has no control characters (which the
// URL parser would strip or drop, so the text would not be what is parsed).
bool accepts(std::string_view text, const std::vector<std::string>& schemes);

// The candidates that `accepts` admits, in their order, at most kMaxUrlsPerDelivery.
std::vector<std::string> filter(const std::vector<std::string>& candidates, const std::vector<std::string>& schemes);

// Registers a native listener of the deliveries, given each delivery's list of
// URLs, on the main thread, before the event goes out. Called from the setup
// hook, it also sees the link that started the application. Unlike a listener
// of the event (AppHandle::listen), it hears only the operating system's
// deliveries: a page that emits "deep-link://new-url" does not reach it.
// Stays registered for the life of the process. Any thread.
void on_open_url(const AppHandle& app, std::function<void(std::vector<std::string>)> listener);
// The same, the listener being handed the application's handle with each
// delivery (so that it need not keep one, which would keep the application
// alive forever).
void on_open_url(const AppHandle& app, std::function<void(const AppHandle&, std::vector<std::string>)> listener);

// Sets the one gate of the deliveries: handed each delivery's links first, on
// the main thread, it answers whether the delivery is taken. One it refuses
// (saying why in its own words) reaches no listener, is not the last
// delivery and is not emitted. A later call replaces the gate. Main thread.
void set_delivery_gate(const AppHandle& app, std::function<bool(const AppHandle&, std::vector<std::string>)> gate);

// The process's own arguments (argv[0] left out) as they were at start.
// The first call reads them, then rewrites the process's visible command line
// (what /proc/PID/cmdline and ps show every local user) with the query and
// fragment of each argument that begins like a URL cut off, since a sign-in
// link carries its code or token there; later calls give the copy kept then.
// The process entry makes the first call before any library is initialised
// (WebKit's start threads of their own), so no thread of the process ever
// sees the queries; any thread after that.
const std::vector<std::string>& launch_arguments();

// Forgets the last delivery: "get_current" answers null until the next one
// (a sign-out calls it, since a sign-in link carries its code or token). Any thread.
void forget_current(const AppHandle& app);

}  // namespace deep_link

// Main thread only, but for report_left_out.
class DeepLinkPlugin final : public Plugin {
public:
    // Told how many opened items a delivery or the launch left out (not links
    // on the schemes, or over the limits), also when it left out all of them;
    // never which: one may carry a secret.
    using LeftOut = std::function<void(size_t left_out, size_t opened)>;
    explicit DeepLinkPlugin(LeftOut left_out = {}) : left_out_(std::move(left_out)) {}

    std::string_view name() const override { return "deep-link"; }
    Result<void> initialize(const AppHandle& app) override;
    bool handle(std::string_view command, Invoke& call) override;

    // Filters the links that the application was opened with and, when any
    // remain, remembers them as the last delivery and emits them.
    void deliver(const AppHandle& app, const std::vector<std::string>& candidates);

    // Tells the left-out listener (none left out: nothing happens). For the
    // launch's own items the builder calls it before the event loop, whether
    // this process becomes the application or only hands its links over to
    // the running one (which never hears of what was left out). Any thread.
    void report_left_out(size_t left_out, size_t opened) const;

    // The gate (set_delivery_gate). Main thread.
    void set_gate(std::function<bool(const AppHandle&, std::vector<std::string>)> gate) { gate_ = std::move(gate); }

private:
    LeftOut left_out_;
    std::function<bool(const AppHandle&, std::vector<std::string>)> gate_;
    std::vector<std::string> schemes_;
};

}  // namespace shell
