/*
 * Carries out HTTP requests over libcurl, which is loaded on first use, following redirects itself
 * one hop at a time rather than letting curl follow them. perform checks the URL and headers, then
 * loops per hop: it works out the time left, picks a proxy, resets the one easy handle, builds the
 * header list and options, and runs the transfer. Per hop, on_header, on_body and on_progress fill
 * a Hop and a StallWatch that perform reads afterwards to name the failure or build the Response.
 * The two test hooks swap shared snapshots under mutexes, and perform takes each snapshot once per
 * call.
 */
#include "shell/http/http_client.h"

#include "shell/base/file_io.h"
#include "shell/base/lazy_library.h"
#include "shell/http/curl_handles.h"
#include "shell/http/proxy.h"
#include "shell/http/trust_store.h"
#include "shell/url/url.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <type_traits>

namespace shell::http {

namespace detail {

// A function-local static is initialised once even when several threads call at the same time; the
// failure text is kept in a static too, so every later call reports the same reason.
const CurlApi* curl_api(std::string* error) {
    static std::string failure;
    static const CurlApi* api = [] {
        const CurlApi* a = open_library<CurlApi>("libcurl.so.4", "the HTTP library",
            [](LibrarySymbols& sym, CurlApi& c) {
                sym(c.global_init, "curl_global_init");
                sym(c.easy_init, "curl_easy_init");
                sym(c.easy_cleanup, "curl_easy_cleanup");
                sym(c.easy_reset, "curl_easy_reset");
                sym(c.easy_setopt, "curl_easy_setopt");
                sym(c.easy_perform, "curl_easy_perform");
                sym(c.easy_getinfo, "curl_easy_getinfo");
                sym(c.easy_strerror, "curl_easy_strerror");
                sym(c.slist_append, "curl_slist_append");
                sym(c.slist_free_all, "curl_slist_free_all");
                sym(c.version_info, "curl_version_info");
            },
            failure);
        // curl_global_init runs once, inside the static initialiser, before any handle can be
        // made, and only when every symbol was found.
        if (a) a->global_init(CURL_GLOBAL_DEFAULT);
        return a;
    }();
    // A successful load leaves *error untouched; a failed one hands back the text stored at the
    // first attempt.
    if (!api && error) *error = failure;
    return api;
}

}  // namespace detail

namespace {

using detail::EasyPtr;
using detail::SlistPtr;
using Clock = std::chrono::steady_clock;

// The extra CA of a test build, as a whole bundle: the system's roots plus it.
std::mutex g_ca_mu;
// Null when no extra CA is set; replaced as a whole, never changed in place, so a request holding
// an older pointer keeps a complete bundle.
std::shared_ptr<const std::string> g_ca_bundle;

// Only the pointer copy needs the lock; the string it points at is never changed afterwards.
std::shared_ptr<const std::string> ca_bundle() {
    std::lock_guard lk(g_ca_mu);
    return g_ca_bundle;
}

// The connect-to entries of a test build, as curl's "HOST:PORT:TO:TOPORT" lines.
std::mutex g_connect_mu;
// Changed copy-on-write by connect_to_for_tests, so a snapshot a request already holds stays as it
// was.
std::shared_ptr<const std::vector<std::string>> g_connect_to;

std::shared_ptr<const std::vector<std::string>> connect_to() {
    std::lock_guard lk(g_connect_mu);
    return g_connect_to;
}

// ASCII case-insensitive comparison for header names: "Content-Length" equals "content-length";
// different lengths are unequal at once.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// curl hands header lines with their line ending, so CR and LF are dropped at the end only: "
// 42\r\n" gives "42".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Only these five are treated as redirects; 300, 304 and 305 come back as final replies.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Accepts 1 to 19 ASCII digits only, so the value always fits in 64 bits (19 nines is below 2^64);
// "", "+5", " 5", "0x10" and any 20-digit text give nothing.
std::optional<uint64_t> whole_decimal(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// With duplicate names the first wins; the pointer is into `headers` and holds until that vector
// changes.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

// What one exchange (one URL, no following) gathers through curl's callbacks.
struct Hop {
    // Points at perform's request, which outlives the transfer; read for max_body, on_piece and
    // the redirect setting.
    const Request* request = nullptr;
    int status = 0;
    // Set by any status line, so kind_of can tell a failure before any reply from one after it.
    bool saw_status = false;
    bool headers_done = false;  // the blank line seen: what follows is body, then trailers
    std::vector<std::pair<std::string, std::string>> headers;
    // The body decisions below are taken once, on the first body chunk, when the headers are
    // complete.
    bool decided = false;
    bool keep_body = false;  // the final response's body; a redirect's is dropped
    // The announced length; left empty when the length is not whole decimal or a Transfer-Encoding
    // is present.
    std::optional<uint64_t> total;
    // Counts every body byte of the hop, kept or dropped, so a redirect's body also counts against
    // max_body.
    uint64_t received = 0;
    // These three flags tell perform why a callback returned 0, since curl reports each such stop
    // only as a generic error.
    bool too_big = false;
    bool aborted = false;
    bool bad_length = false;
    std::string body;

    // Whether this reply, once complete, is followed; its body is not kept then.
    bool will_follow() const {
        // A redirect status without a Location header is a final reply.
        if (!is_redirect(status) || !find_header(headers, "location")) return false;
        // With FollowSeeOtherOnly, 307 and 308 come back as final replies; 301, 302 and 303 are
        // still followed.
        if (request->redirects == Redirects::FollowSeeOtherOnly && (status == 307 || status == 308)) return false;
        return true;
    }
};

// Called by curl for each header line, including status lines and the blank line; returning
// anything but size * n makes curl end the transfer with an error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new reply (also after a 1xx): start over.
        hop->headers.clear();
        hop->headers_done = false;
        hop->saw_status = true;
        hop->status = 0;
        // The code is the three characters after the first space: "HTTP/1.1 404 Not Found" has sp
        // = 8 and reads 404 from positions 9 to 11; a non-digit there leaves status 0.
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            bool ok = true;
            for (size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') ok = false;
                else code = code * 10 + (line[i] - '0');
            }
            if (ok) hop->status = code;
        }
        return size * n;
    }
    // The blank line closes a header block; a later status line (after a 1xx) sets headers_done
    // back to false.
    if (line == "\r\n" || line == "\n") {
        hop->headers_done = true;
        return size * n;
    }
    // Trailer fields come after the body; they are not headers (a Location
    // there must not redirect, nor a Content-Length size anything).
    if (hop->headers_done) return size * n;
    // A line with no colon, or with an empty name, is dropped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        std::string name(trim(line.substr(0, colon))), value(trim(line.substr(colon + 1)));
        // curl reads "12abc" as 12 and "0x10" as 0 and would hand over a cut
        // body as whole; a length that is not a decimal number makes the
        // reply's framing unknowable, so it is refused.
        if (iequals(name, "content-length") && !whole_decimal(value)) {
            hop->bad_length = true;
            // Returning 0 stops the transfer; perform sees bad_length and reports BodyBroken.
            return 0;
        }
        hop->headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

// Called by curl for each body chunk; a body of zero bytes never reaches it, leaving `body` empty.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t len = size * n;
    if (!hop->decided) {
        hop->decided = true;
        // A body that is dropped is still counted against max_body below.
        hop->keep_body = !hop->will_follow();
        // A Transfer-Encoding overrides a Content-Length (RFC 9112, 6.3): the
        // body is framed by its chunks, and the length announces nothing.
        if (const std::string* cl = find_header(hop->headers, "content-length");
            cl && !find_header(hop->headers, "transfer-encoding"))
            hop->total = whole_decimal(*cl);
        // A body announced longer than accepted is refused before any of it is kept.
        if (hop->request->max_body && hop->total && *hop->total > *hop->request->max_body) {
            hop->too_big = true;
            return 0;
        }
        // One allocation for an announced body rather than a doubling string
        // (which holds two buffers while it grows); an announcement beyond the
        // accepted size or the address space is ignored, the body still grows.
        if (hop->keep_body && hop->total) {
            uint64_t want = *hop->total;
            if (hop->request->max_body) want = std::min(want, *hop->request->max_body);
            // The reservation is capped at 4 GiB; a failed allocation is ignored and the string
            // grows chunk by chunk. With Content-Length 10,000,000 and max_body 1,000,000,
            // 1,000,000 bytes are reserved.
            if (want <= (uint64_t{1} << 32)) {
                try {
                    hop->body.reserve(static_cast<size_t>(want));
                } catch (const std::exception&) {
                }
            }
        }
    }
    hop->received += len;
    // The check comes before the append, so a kept body never exceeds max_body: with max 1000,
    // chunks of 600 and 500 reach 1100 and stop, keeping 600.
    if (hop->request->max_body && hop->received > *hop->request->max_body) {
        hop->too_big = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    if (!hop->keep_body) return len;
    hop->body.append(data, len);
    // on_piece sees only kept chunks, with the chunk's length and the announced total (possibly
    // empty); false stops the transfer.
    if (hop->request->on_piece && !hop->request->on_piece(len, hop->total)) {
        hop->aborted = true;
        return 0;
    }
    return len;
}

// The stall bound, checked by curl's progress callback (called about once a
// second while a transfer runs, also while it waits for a byte).
struct StallWatch {
    // The window length and the fewest bytes that must move in each window.
    Request::StallBound bound;
    // Set when the watch is made, just before the transfer, so the first window includes resolving
    // and connecting.
    Clock::time_point since = Clock::now();
    uint64_t moved_since = 0;
    bool stalled = false;
};

// Bytes moved in both directions are added; nothing is judged until a full window has passed since
// the last check. With a window of 30 s and min_bytes 1, a transfer that moved nothing in those 30
// s is stopped; otherwise a new window starts now.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* w = static_cast<StallWatch*>(user);
    const uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
    const auto now = Clock::now();
    if (now - w->since < w->bound.window) return 0;
    if (moved - w->moved_since < w->bound.min_bytes) {
        w->stalled = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    w->since = now;
    w->moved_since = moved;
    return 0;
}

// Whether the hop's connection was made: TCP, and the TLS handshake for
// https. A reused connection (no new one made) was.
bool connected(const detail::CurlApi* api, CURL* h, bool tls) {
    // No new connection made means a reused one, which counts as connected.
    long made = 0;
    if (api->easy_getinfo(h, CURLINFO_NUM_CONNECTS, &made) == CURLE_OK && made == 0) return true;
    curl_off_t at = 0;
    // When the time cannot be read the connection counts as made, so the timeout is reported as a
    // plain Timeout; a time above zero means TCP (or the TLS handshake for https) finished.
    if (api->easy_getinfo(h, tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &at) != CURLE_OK) return true;
    return at > 0;
}

std::string stall_text(const Request::StallBound& b) {
    // Seconds are cut down: a window of 30 s with min_bytes 1 gives "fewer than 1 byte in 30
    // seconds", and one of 1500 ms reads "1 second".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(b.window).count();
    return "the transfer stalled: fewer than " + std::to_string(b.min_bytes) + (b.min_bytes == 1 ? " byte" : " bytes") +
           " in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A transport error before any status line is a connection failure; after one, a broken body.
// Stops caused by this file's callbacks are sorted out by perform before this is called.
Failure::Kind kind_of(CURLcode code, bool saw_status) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Failure::Kind::Timeout;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return Failure::Kind::InvalidUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: return Failure::Kind::Connect;
        case CURLE_RECV_ERROR:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_PARTIAL_FILE:
        case CURLE_WRITE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2_STREAM:
            return saw_status ? Failure::Kind::BodyBroken : Failure::Kind::Connect;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR: return saw_status ? Failure::Kind::BodyBroken : Failure::Kind::Connect;
        default: return Failure::Kind::Other;
    }
}

// A header line for curl; an empty value needs curl's "Name;" form.
std::string header_line(const std::string& name, const std::string& value) {
    // curl reads "Name:" with no value as removing that header, so an empty value is sent as
    // "Name;": ("X-Empty", "") gives "X-Empty;".
    if (value.empty()) return name + ";";
    return name + ": " + value;
}

bool has_line_break(std::string_view s) {
    // The view has length 3 so NUL is among the characters looked for: a NUL would cut the C
    // string handed to curl, and CR or LF would start another header line.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string default_user_agent(const detail::CurlApi* api) {
    // Gives "libcurl/" and the loaded library's version, or "libcurl/0" when curl reports none.
    const curl_version_info_data* v = api->version_info(CURLVERSION_NOW);
    return std::string("libcurl/") + (v && v->version ? v->version : "0");
}

}  // namespace

// Codes not listed, such as 299, give an empty phrase.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Builds one bundle of curl's own CA file (its CURLINFO_CAINFO path), a newline, then the extra
// PEM; a missing file adds nothing. An empty path, or no curl, clears the bundle instead.
void trust_extra_ca_for_tests(std::string pem_path) {
    const detail::CurlApi* api = detail::curl_api();
    std::shared_ptr<const std::string> bundle;
    if (api && !pem_path.empty()) {
        std::string all;
        EasyPtr probe(api->easy_init());
        char* system_ca = nullptr;
        if (probe && api->easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_ca) == CURLE_OK && system_ca)
            if (auto roots = read_whole_file(system_ca)) all = std::move(*roots) + "\n";
        if (auto extra = read_whole_file(pem_path)) all += *extra;
        bundle = std::make_shared<const std::string>(std::move(all));
    }
    // The trust store is given the path only when a bundle was built, else an empty path; it is
    // set before the bundle is swapped in.
    detail::set_trust_store_extra_ca(bundle ? pem_path : std::string());
    std::lock_guard lk(g_ca_mu);
    g_ca_bundle = std::move(bundle);
}

void connect_to_for_tests(std::string host, uint16_t port, std::string to_host, uint16_t to_port) {
    const std::string key = host + ":" + std::to_string(port) + ":";
    std::lock_guard lk(g_connect_mu);
    // A new vector each time, so a request holding the old snapshot sees no change.
    auto next = std::make_shared<std::vector<std::string>>(g_connect_to ? *g_connect_to : std::vector<std::string>{});
    std::erase_if(*next, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    if (!to_host.empty()) next->push_back(key + to_host + ":" + std::to_string(to_port));
    g_connect_to = std::move(next);
}

// Gives an Outcome holding either a response or a failure; the loop runs once per hop and ends on
// the final reply or the first failure.
Outcome perform(const Request& request) {
    Outcome out;
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    // One deadline covers the whole request: every hop, every proxy lookup and every wait between
    // them.
    if (request.timeout) deadline = start + *request.timeout;

    // The proxy of the hop under way: curl quotes a proxy URL it cannot use
    // whole, and no failure text carries its user name and password.
    std::string proxy;
    // `proxy` is captured by reference, so the text is cleaned of the credentials of the proxy in
    // use when the failure happens; the Failure carries the failing hop's URL, the first URL and
    // the number of redirects followed.
    auto fail = [&](Failure::Kind kind, std::string url, int followed, std::string description) {
        out.failure = Failure{kind, std::move(url), request.url, followed,
                              detail::without_proxy_credentials(std::move(description), proxy)};
        return out;
    };

    auto first = url::Url::parse(request.url);
    // The request is checked before curl is loaded, so bad input fails the same way without
    // libcurl.
    if (!first) return fail(Failure::Kind::InvalidUrl, request.url, 0, "invalid URL: " + first.error());
    if (first->scheme() != "http" && first->scheme() != "https")
        return fail(Failure::Kind::InvalidUrl, request.url, 0, "URL scheme is not http or https");
    // A header name must be non-empty and without a colon, and neither name nor value may hold CR,
    // LF or NUL; the message leaves out a name that itself holds a line break.
    for (const auto& [name, value] : request.headers)
        if (has_line_break(name) || has_line_break(value) || name.empty() ||
            name.find(':') != std::string::npos)
            return fail(Failure::Kind::Other, request.url, 0, "malformed request header " + (has_line_break(name) ? std::string("name") : name));

    std::string not_loaded;
    const detail::CurlApi* api = detail::curl_api(&not_loaded);
    // Unavailable carries the reason the library could not be loaded.
    if (!api) return fail(Failure::Kind::Unavailable, request.url, 0, not_loaded);
    // One easy handle serves every hop; curl_easy_reset keeps its live connections, so a redirect
    // to the same host can reuse one.
    EasyPtr easy(api->easy_init());
    if (!easy) return fail(Failure::Kind::Other, request.url, 0, "curl_easy_init failed");
    const std::string first_origin = first->origin();
    // These snapshots are taken once, so a test hook called during the request does not change it
    // midway.
    const auto ca = ca_bundle();
    const detail::TrustStore trust = detail::shared_trust_store(api);
    const auto redirected_hosts = connect_to();
    SlistPtr connect_list;
    if (redirected_hosts)
        for (const std::string& e : *redirected_hosts)
            if (!detail::slist_append(connect_list, e.c_str())) return fail(Failure::Kind::Other, request.url, 0, "out of memory");
    const std::string user_agent = request.user_agent.empty() ? default_user_agent(api) : request.user_agent;

    // Working copies: a 301, 302 or 303 below changes the method and may drop the body and its
    // headers.
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    std::vector<std::pair<std::string, std::string>> headers = request.headers;
    url::Url current = *first;
    // Once any hop leaves the first origin this stays true, even if a later redirect comes back:
    // a.example to b.example to a.example sends no Authorization on the third hop.
    bool left_origin = false;
    int followed = 0;

    for (;;) {
        // The fragment stays with the client; it is not part of the request.
        std::string url_text = current.href();
        if (auto f = current.fragment()) url_text.resize(url_text.size() - f->size() - 1);
        if (!left_origin && current.origin() != first_origin) left_origin = true;

        if (deadline && Clock::now() >= *deadline)
            return fail(Failure::Kind::Timeout, url_text, followed, "operation timed out");
        // The caller's proxy, else the desktop's for this hop; curl's own
        // reading of the environment is never used. The desktop's answer
        // (a PAC script, say) is waited for within the request's deadline,
        // and within its bound on connecting, of which it is a part.
        if (request.proxy) {
            proxy = *request.proxy;
        } else {
            proxy.clear();
            // The lookup waits until the sooner of the deadline and now plus connect_timeout;
            // until_deadline records which came first, to tell Timeout from ConnectTimeout. With 9
            // s left and a 2 s connect_timeout, a lookup still unanswered after 2 s is a
            // ConnectTimeout.
            std::optional<Clock::time_point> until = deadline;
            bool until_deadline = deadline.has_value();
            if (request.connect_timeout) {
                const auto connect_by = Clock::now() + *request.connect_timeout;
                if (!until || connect_by < *until) {
                    until = connect_by;
                    until_deadline = false;
                }
            }
            detail::DesktopProxy found = detail::desktop_proxy_for(url_text, until);
            if (found.outcome == detail::DesktopProxy::Outcome::Deadline) {
                if (until_deadline)
                    return fail(Failure::Kind::Timeout, url_text, followed,
                                "operation timed out looking up the desktop's proxy");
                return fail(Failure::Kind::ConnectTimeout, url_text, followed,
                            "no answer from the desktop's proxy lookup within " +
                                std::to_string(request.connect_timeout->count()) + " ms");
            }
            // An empty URL from the lookup means a direct connection below.
            proxy = std::move(found.url);
        }
        long remaining_ms = 0;
        if (deadline) {
            // Rounded up: a limit cut to whole milliseconds would end the
            // request up to one before its time.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return fail(Failure::Kind::Timeout, url_text, followed, "operation timed out");
            remaining_ms = static_cast<long>(left);
        }

        // Clears every option of the previous hop (method, body, proxy, callbacks) so each hop
        // starts from curl's defaults; Hop, errbuf and the header list are fresh too.
        api->easy_reset(easy.get());
        CURL* h = easy.get();
        Hop hop;
        hop.request = &request;
        // curl writes its detailed message here; when it stays empty the generic text for the code
        // is used.
        char errbuf[CURL_ERROR_SIZE] = {0};

        SlistPtr list;
        bool has_content_type = false, oom = false;
        for (const auto& [name, value] : headers) {
            // Credentials stay with the origin they were given for.
            if (left_origin && (iequals(name, "authorization") || iequals(name, "cookie"))) continue;
            if (iequals(name, "content-type")) has_content_type = true;
            oom |= !detail::slist_append(list, header_line(name, value).c_str());
        }
        // curl would add a form content type to a body and an Expect to a large one.
        const bool sends_fields = body || method == "POST";
        // "Content-Type:" and "Expect:" with no value remove the header curl would add itself; a
        // caller's own Content-Type is left alone.
        if (sends_fields && !has_content_type) oom |= !detail::slist_append(list, "Content-Type:");
        oom |= !detail::slist_append(list, "Expect:");
        // The appends are or-ed together, so one failure anywhere fails the hop; the partial list
        // is freed by its owner.
        if (oom) return fail(Failure::Kind::Other, url_text, followed, "out of memory");

        api->easy_setopt(h, CURLOPT_URL, url_text.c_str());
        api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        // Keeps curl from using signals for its timeouts, which is needed when requests run on
        // several threads.
        api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Redirects are followed by this loop, so the credential, method and body rules above
        // apply to each hop.
        api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // TLS 1.2 at least, with the peer's chain and host name both checked.
        api->easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        api->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        api->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // The process's one trust store; else curl's own roots for this
        // handle (with a test build's extra CA as a bundle).
        if (!detail::use_trust_store(api, h, trust) && ca) {
            curl_blob blob{const_cast<char*>(ca->data()), ca->size(), CURL_BLOB_NOCOPY};
            api->easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);  // not copied: `ca` outlives the call
        }
        if (connect_list) api->easy_setopt(h, CURLOPT_CONNECT_TO, connect_list.get());
        if (!proxy.empty()) {
            api->easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
            // With a proxy, an empty no-proxy list sends every host through it; without one, an
            // empty proxy and "*" keep curl from taking a proxy from the environment.
            api->easy_setopt(h, CURLOPT_NOPROXY, "");
        } else {
            api->easy_setopt(h, CURLOPT_PROXY, "");
            api->easy_setopt(h, CURLOPT_NOPROXY, "*");
        }
        api->easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        api->easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
        // remaining_ms stays 0 only without a deadline, and then curl gets no overall limit.
        if (remaining_ms > 0) api->easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
        api->easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        api->easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        api->easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        api->easy_setopt(h, CURLOPT_WRITEDATA, &hop);
        StallWatch watch;
        // curl calls the progress function only with NOPROGRESS off, so both are set only when a
        // stall bound is asked for.
        if (request.stall) {
            watch.bound = *request.stall;
            api->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
            api->easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
            api->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        }
        if (request.connect_timeout)
            api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));

        // GET without a body uses plain GET; HEAD asks for no body and sends none even if one was
        // given; any other method sends its fields when sends_fields holds, with the method name
        // set for everything but POST. PUT with a body is sent as POST fields under "PUT"; DELETE
        // without a body sends only its name.
        if (method == "GET" && !body) {
            api->easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            api->easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            if (sends_fields) {
                // A POST without a body still says "Content-Length: 0".
                api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
                // The size is set first so a body with NUL bytes is sent whole; curl does not copy
                // POSTFIELDS, and `body` outlives the transfer.
                api->easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
            }
            if (method != "POST") api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode rc = api->easy_perform(h);
        // The callbacks' own flags are checked first, since their stops reach here only as write
        // or abort errors.
        if (rc != CURLE_OK) {
            if (hop.too_big)
                return fail(Failure::Kind::TooLarge, url_text, followed,
                            "response body exceeds " + std::to_string(*request.max_body) + " bytes");
            if (hop.bad_length)
                return fail(Failure::Kind::BodyBroken, url_text, followed, "invalid Content-Length in the response");
            if (hop.aborted) return fail(Failure::Kind::Aborted, url_text, followed, "transfer ended by the caller");
            if (watch.stalled) return fail(Failure::Kind::Stalled, url_text, followed, stall_text(watch.bound));
            std::string text = errbuf[0] ? std::string(errbuf) : std::string(api->easy_strerror(rc));
            // curl refuses a negative or non-numeric length itself, before any
            // header reaches us; the text is ours either way.
            if (rc == CURLE_WEIRD_SERVER_REPLY && text.rfind("Invalid Content-Length", 0) == 0)
                return fail(Failure::Kind::BodyBroken, url_text, followed, "invalid Content-Length in the response");
            // Time ran out before the connection (and its TLS handshake) was
            // made, under a connection bound no longer than the whole one.
            if (rc == CURLE_OPERATION_TIMEDOUT && request.connect_timeout &&
                (!request.timeout || *request.connect_timeout <= *request.timeout) &&
                !connected(api, h, current.scheme() == "https"))
                return fail(Failure::Kind::ConnectTimeout, url_text, followed, std::move(text));
            return fail(kind_of(rc, hop.saw_status), url_text, followed, std::move(text));
        }
        long code = 0;
        // curl's final status code replaces the one on_header parsed.
        api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        hop.status = static_cast<int>(code);

        const std::string* location = find_header(hop.headers, "location");
        const bool redirect_reply = is_redirect(hop.status) && location;
        if (redirect_reply) {
            // The limit is checked for every redirect reply with a Location, even one that will
            // not be followed. With max_redirects 3, Follow fails on the fourth redirect (followed
            // 3); any other setting fails on the third (followed 2).
            const bool too_many = request.redirects == Redirects::Follow ? followed >= request.max_redirects
                                                                         : followed + 1 >= request.max_redirects;
            if (too_many) return fail(Failure::Kind::TooManyRedirects, url_text, followed, "too many redirects");
        }
        // A reply that is not followed is the response, with the phrase from reason_phrase rather
        // than the server's, and the last hop's URL without its fragment.
        if (!hop.will_follow()) {
            Response r;
            r.status = hop.status;
            r.reason = std::string(reason_phrase(hop.status));
            r.body = std::move(hop.body);
            r.url = url_text;
            r.first_url = request.url;
            r.redirects_followed = followed;
            r.headers = std::move(hop.headers);
            out.response = std::move(r);
            return out;
        }

        auto next = url::Url::parse(*location, &current);
        if (!next) return fail(Failure::Kind::InvalidUrl, url_text, followed, "redirect location is not a valid URL: " + next.error());
        if (next->scheme() != "http" && next->scheme() != "https")
            return fail(Failure::Kind::InvalidUrl, url_text, followed, "redirect to a URL scheme that is not http or https");
        // 301, 302 and 303 turn any method but HEAD into GET, with or without a body (DELETE
        // becomes GET too) and drop the body with the headers describing it; 307 and 308 resend
        // method and body unchanged.
        if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
            if (method != "HEAD") method = "GET";
            if (body) {
                body.reset();
                std::erase_if(headers, [](const auto& hd) {
                    return iequals(hd.first, "content-type") || iequals(hd.first, "content-length") ||
                           iequals(hd.first, "content-encoding") || iequals(hd.first, "transfer-encoding");
                });
            }
        }
        current = std::move(*next);
        // Counts hops actually taken; reported in failures and in the response.
        ++followed;
    }
}

}  // namespace shell::http
