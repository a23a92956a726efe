// HTTP client of the shell on libcurl (system trust store, parsed once per
// process and shared by every request). Blocking calls, safe from any thread
// (each call uses its own easy handle); never the main thread for anything
// that can take long.
#pragma once

#include "shell/base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::http {

// How redirects are handled. curl's own following is not used: the client
// follows them itself so the rules below hold exactly.
enum class Redirects {
    // 301/302/303 -> GET without body; 307/308 -> same method and body;
    // at most `max_redirects` followed, one more fails (TooManyRedirects).
    Follow,
    // 301/302/303 -> GET without body; 307/308 are final (returned as the
    // response); the `max_redirects`-th redirect reply in a row fails.
    FollowSeeOtherOnly,
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given. An "Authorization" header (any letter case) is sent only
    // to the origin of `url`: dropped as soon as a redirect leaves that origin.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;       // POST body; none: no body
    std::optional<std::chrono::milliseconds> timeout;  // whole request, all redirects and proxy lookups
    Redirects redirects = Redirects::Follow;
    int max_redirects = 10;
    // A proxy URL for every hop, as curl reads it (socks5:// resolves the host
    // name here, socks5h:// at the proxy). None: the desktop's proxy for each
    // hop's URL, as GIO's proxy resolver gives it (the desktop's settings or
    // PAC script, else the http_proxy / https_proxy / no_proxy variables), or
    // a direct connection; its SOCKS proxies resolve names at the proxy, as
    // with GIO's own client. The lookup ends with `timeout` (a Timeout) or
    // `connect_timeout` (a Connect failure), whichever comes first.
    std::optional<std::string> proxy;
    std::string user_agent;                // empty: the client's default "<name>/<version>"
    // Called for each piece of the final response's body as it arrives, with
    // the announced total (Content-Length when a whole decimal number and the
    // reply is not sent with a Transfer-Encoding, which overrides it). The
    // body is still collected into Response::body. Answering false ends the
    // transfer at once (Failure::Kind::Aborted).
    std::function<bool(size_t piece, std::optional<uint64_t> total)> on_piece;
    // The most body bytes accepted from any response; more fails the request
    // (TooLarge) as soon as the count passes it, or at once when the response
    // announces a longer body. None: no limit of the client's own.
    std::optional<uint64_t> max_body;
    // A bound on stalls rather than on the whole: the request fails (Stalled)
    // when fewer than `min_bytes` bytes moved in a stretch of `window`, from
    // the connection's start to the body's end. None: no such bound.
    struct StallBound {
        uint64_t min_bytes = 1;
        std::chrono::milliseconds window{};
    };
    std::optional<StallBound> stall;
    // The longest wait for the connection (TCP and TLS); none: curl's own.
    std::optional<std::chrono::milliseconds> connect_timeout;
};

struct Response {
    int status = 0;
    std::string reason;                    // the standard reason phrase of `status`, "" if none
    std::string body;
    std::string url;                       // the URL that gave this response
    std::string first_url;                 // the request's URL
    int redirects_followed = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
};

struct Failure {
    // TooLarge: the body passed `max_body`; Stalled: the stall bound ended it;
    // Aborted: `on_piece` answered false. Unavailable: the HTTP library could
    // not be loaded (`description` is the loader's text, naming it);
    // ConnectTimeout: no connection (TCP, and TLS for https) was made before
    // the time ran out, under a `connect_timeout` no longer than `timeout`
    // (Timeout when the whole `timeout` is the shorter bound); also when the
    // desktop's proxy lookup, a part of connecting, outlasts `connect_timeout`.
    enum class Kind {
        InvalidUrl, Connect, Timeout, TooManyRedirects, BodyBroken, TooLarge, Stalled, Aborted, Other,
        Unavailable, ConnectTimeout,
    };
    Kind kind = Kind::Other;
    std::string url;                       // the URL whose request failed
    std::string first_url;                 // the request's URL
    int redirects_followed = 0;
    std::string description;               // curl's text (no secrets: never headers, bodies or a proxy's user-info)
};

// A response of any status, or a failure with no usable response.
// (Result<T> carries only a text for errors, so the call returns both forms.)
struct Outcome {
    std::optional<Response> response;
    std::optional<Failure> failure;
};
Outcome perform(const Request& request);

// The standard reason phrase of an HTTP status ("Not Found"), "" when none.
std::string_view reason_phrase(int status);

// Test builds only (the test host and test programs call it; the shipped
// application never does): trust this PEM CA file in addition to the system
// store. Not read from any setting or environment variable. An empty path
// goes back to the system store alone. Affects requests started afterwards.
void trust_extra_ca_for_tests(std::string pem_path);

// Test builds only, like the above: connections for `host`:`port` go to
// `to_host`:`to_port` instead (name, TLS host name and certificate check stay
// those of `host`), so a test reaches a loopback server under a configured
// name. Repeating a host and port replaces its entry; an empty `to_host`
// removes it. Affects requests started afterwards.
void connect_to_for_tests(std::string host, uint16_t port, std::string to_host, uint16_t to_port);

}  // namespace shell::http
