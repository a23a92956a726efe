// The main window's navigation guard: it keeps the main window off the cloud
// service's home pages by sending it to the same page of the local server.
// guard_main_navigation runs on the main thread; the pure parts anywhere.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/url/url.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sidecar {

// The root, a two-byte first segment (a language prefix), or such a prefix
// followed by "projects", "settings" or "dashboard".
bool is_cloud_home_path(std::string_view path);

struct GuardDecision {
    enum class Kind { Allow, Cancel, Redirect } kind = Kind::Allow;
    std::string target;  // for Redirect: the local server's URL to send the window to
    bool operator==(const GuardDecision&) const = default;
};

// The decision for a navigation to `host` (empty when the URL has none) and
// `path`, with the local server's port when it is registered.
GuardDecision guard_decision(std::string_view host, std::string_view path, std::optional<uint16_t> port);

// The navigation handler: true lets the navigation happen, false cancels it
// (after sending the window "main" to the local server when that is known).
bool guard_main_navigation(const shell::AppHandle& app, const shell::url::Url& url);

}  // namespace qv::sidecar
