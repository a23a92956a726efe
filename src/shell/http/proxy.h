// Proxies of the HTTP client: the desktop's proxy for a URL, looked up under
// the request's deadline, and proxy URL texts made fit for a failure's
// description. Shell-internal; any thread but the main thread (a lookup
// waits for the desktop's answer).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace shell::http::detail {

struct DesktopProxy {
    enum class Outcome {
        Found,     // `url`: the proxy, "" for a direct connection (also when the lookup failed)
        Deadline,  // the lookup did not answer before the deadline
    };
    Outcome outcome = Outcome::Found;
    std::string url;
};

// The desktop's proxy for `url` as GIO's proxy resolver gives it (the
// desktop's settings, their PAC script, else the proxy variables), with its
// SOCKS forms as GIO means them: the proxy resolves the host name. Waits at
// most until `deadline` (none: as long as the resolver takes).
DesktopProxy desktop_proxy_for(const std::string& url,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

// `text` with the user-info of `proxy` (a proxy URL as handed to curl, which
// quotes it whole in some of its failures) taken out wherever it appears:
// "Unsupported proxy syntax in 'http://***@127.0.0.1:3103'".
std::string without_proxy_credentials(std::string text, std::string_view proxy);

}  // namespace shell::http::detail
