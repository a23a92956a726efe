// The deep-link plugin ("deep-link"): links on the application's own URL
// schemes (the "deep-link" facility settings, {"desktop": {"schemes": [...]}}).
//
// The operating system starts the application with a link as its argument, or
// hands a link to the running instance through the GTK application's open
// hand-over (a second process forwards it and ends at once). The plugin keeps
// only the links on the configured schemes, bounded in number and length, and
// delivers each such list to the listeners registered with on_open_url, then
// as the event "deep-link://new-url" whose payload is the JSON array of the
// link texts (native event listeners synchronously, then the pages). The pages' "get_current" answers the last delivery's
// links, null before the first.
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

// Registers the one listener told, on the main thread, how many opened items
// a delivery left out (not links on the schemes, or over the limits), also
// when it left out all of them; for the launch's own items once the setup
// hook has run. It is never told which items: one may carry a secret. Any thread.
void on_links_left_out(const AppHandle& app, std::function<void(const AppHandle&, size_t left_out, size_t opened)> listener);

// Tells that listener, if there is one. Main thread.
void report_left_out(const AppHandle& app, size_t left_out, size_t opened);

// Forgets the last delivery: "get_current" answers null until the next one
// (a sign-out calls it, since a sign-in link carries its code or token). Any thread.
void forget_current(const AppHandle& app);

}  // namespace deep_link

// Main thread only.
class DeepLinkPlugin final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }
    Result<void> initialize(const AppHandle& app) override;
    bool handle(std::string_view command, Invoke& call) override;

    // Filters the links that the application was opened with and, when any
    // remain, remembers them as the last delivery and emits them.
    void deliver(const AppHandle& app, const std::vector<std::string>& candidates);

private:
    std::vector<std::string> schemes_;
};

}  // namespace shell
