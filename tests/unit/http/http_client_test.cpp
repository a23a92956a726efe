#include "cloud/cloud_api.h"
#include "shell/http/http_client.h"
#include "support/silent_listener.h"
#include "tls_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace shell::http;
using nlohmann::json;

// One CA and one server for the whole program; each test sets its own routes.
struct Env {
    qv_test::ScratchDir dir{"qv-http"};
    qv_test::TestCa ca = qv_test::make_test_ca(dir.path(), {"updates.quorvale.example"});
    qv_test::TlsServer server{ca, 2};
};
Env& env() {
    static Env* e = [] {
        auto* p = new Env;
        trust_extra_ca_for_tests(p->ca.ca_pem);
        return p;
    }();
    return *e;
}

class Http : public ::testing::Test {
protected:
    void SetUp() override {
        server().set_routes(json::object());
        server().clear_log();
    }
    qv_test::TlsServer& server() { return env().server; }
    std::string at(const std::string& path, int listener = 0) { return server().origin(listener) + path; }
    static json redirect(int status, const std::string& to) { return {{"status", status}, {"headers", {{"Location", to}}}, {"body", "moved"}}; }
    static json ok(const std::string& body = "done") { return {{"status", 200}, {"body", body}}; }
};

Request post(const std::string& url, std::string body) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout = std::chrono::seconds(10);
    return r;
}

TEST_F(Http, EachRedirectKindSetsTheNextMethodAndBody) {
    struct Case {
        int status;
        Redirects mode;
        const char* next_method;  // nullptr: not followed, the redirect is the response
        bool body_kept;
    } cases[] = {
        {301, Redirects::Follow, "GET", false},
        {302, Redirects::Follow, "GET", false},
        {303, Redirects::Follow, "GET", false},
        {307, Redirects::Follow, "POST", true},
        {308, Redirects::Follow, "POST", true},
        {301, Redirects::FollowSeeOtherOnly, "GET", false},
        {302, Redirects::FollowSeeOtherOnly, "GET", false},
        {303, Redirects::FollowSeeOtherOnly, "GET", false},
        {307, Redirects::FollowSeeOtherOnly, nullptr, false},
        {308, Redirects::FollowSeeOtherOnly, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.mode == Redirects::Follow ? " Follow" : " FollowSeeOtherOnly"));
        SetUp();
        server().route("/from", redirect(c.status, "/to?x=1"));
        server().route("/to", ok());
        Request r = post(at("/from"), R"({"code":"abc"})");
        r.redirects = c.mode;
        Outcome o = perform(r);
        ASSERT_TRUE(o.response) << o.failure->description;
        auto log = server().requests();
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0].method, "POST");
        EXPECT_EQ(log[0].body, R"({"code":"abc"})");
        EXPECT_EQ(log[0].header("content-type"), "application/json");
        EXPECT_EQ(o.response->first_url, at("/from"));
        if (!c.next_method) {
            EXPECT_EQ(log.size(), 1u);
            EXPECT_EQ(o.response->status, c.status);
            EXPECT_EQ(o.response->body, "moved");
            EXPECT_EQ(o.response->url, at("/from"));
            EXPECT_EQ(o.response->redirects_followed, 0);
            continue;
        }
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].method, c.next_method);
        EXPECT_EQ(log[1].url, "/to?x=1");
        EXPECT_EQ(log[1].body, c.body_kept ? R"({"code":"abc"})" : "");
        EXPECT_EQ(log[1].has_header("content-type"), c.body_kept);
        EXPECT_EQ(o.response->status, 200);
        EXPECT_EQ(o.response->reason, "OK");
        EXPECT_EQ(o.response->body, "done");
        EXPECT_EQ(o.response->url, at("/to?x=1"));
        EXPECT_EQ(o.response->redirects_followed, 1);
    }
}

TEST_F(Http, RedirectLimits) {
    // A chain /c0 -> /c1 -> ... -> /c{n}, which answers 200.
    struct Case {
        Redirects mode;
        int max;
        int chain;      // redirect replies before the 200
        bool ok;
        int requests;   // requests that reach the server
    } cases[] = {
        {Redirects::FollowSeeOtherOnly, 5, 4, true, 5},
        {Redirects::FollowSeeOtherOnly, 5, 5, false, 5},   // the fifth redirect reply fails
        {Redirects::FollowSeeOtherOnly, 5, 8, false, 5},
        {Redirects::Follow, 10, 10, true, 11},
        {Redirects::Follow, 10, 11, false, 11},
        {Redirects::Follow, 0, 1, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("max " + std::to_string(c.max) + " chain " + std::to_string(c.chain));
        SetUp();
        for (int i = 0; i < c.chain; ++i) server().route("/c" + std::to_string(i), redirect(302, "/c" + std::to_string(i + 1)));
        server().route("/c" + std::to_string(c.chain), ok());
        Request r;
        r.url = at("/c0");
        r.redirects = c.mode;
        r.max_redirects = c.max;
        Outcome o = perform(r);
        EXPECT_EQ(static_cast<int>(server().requests().size()), c.requests);
        if (c.ok) {
            ASSERT_TRUE(o.response) << o.failure->description;
            EXPECT_EQ(o.response->redirects_followed, c.chain);
            continue;
        }
        ASSERT_TRUE(o.failure);
        EXPECT_FALSE(o.response);
        EXPECT_EQ(o.failure->kind, Failure::Kind::TooManyRedirects);
        EXPECT_EQ(o.failure->first_url, at("/c0"));
        EXPECT_EQ(o.failure->redirects_followed, c.requests - 1);
        EXPECT_EQ(o.failure->url, at("/c" + std::to_string(c.requests - 1)));
    }
}

TEST_F(Http, AuthorizationStaysWithItsOrigin) {
    const std::string other = server().origin(1), named = server().origin(0, "localhost");
    server().route("/same", redirect(302, "/final"));
    server().route("/away", redirect(307, other + "/final"));
    server().route("/byname", redirect(302, named + "/final"));
    server().route("/away-and-back", redirect(302, other + "/back"));
    server().route("/back", redirect(302, at("/final")));
    server().route("/final", ok());
    struct Case {
        const char* path;
        std::vector<bool> auth_seen;  // per request, in order
    } cases[] = {
        {"/same", {true, true}},
        {"/away", {true, false}},
        {"/byname", {true, false}},
        {"/away-and-back", {true, false, false}},  // once dropped, never sent again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server().clear_log();
        Request r;
        r.method = "POST";
        r.url = at(c.path);
        r.headers = {{"aUtHoRiZaTiOn", "Bearer sekrit-1"}, {"X-Other", "kept"}};
        Outcome o = perform(r);
        ASSERT_TRUE(o.response) << o.failure->description;
        EXPECT_EQ(o.response->status, 200);
        auto log = server().requests();
        ASSERT_EQ(log.size(), c.auth_seen.size());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].has_header("authorization"), c.auth_seen[i]) << i;
            if (c.auth_seen[i]) {
                EXPECT_EQ(log[i].header("authorization"), "Bearer sekrit-1");
            }
            EXPECT_EQ(log[i].header("x-other"), "kept");
        }
    }
}

TEST_F(Http, PostWithoutBodySaysLengthZeroAndNoContentType) {
    server().route("/p", ok("{}"));
    Request r;
    r.method = "POST";
    r.url = at("/p");
    r.headers = {{"Authorization", "Bearer t"}};
    Outcome o = perform(r);
    ASSERT_TRUE(o.response);
    auto log = server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].header("content-length"), "0");
    EXPECT_FALSE(log[0].has_header("content-type"));
    EXPECT_FALSE(log[0].has_header("expect"));
    EXPECT_EQ(log[0].header("user-agent").rfind("libcurl/", 0), 0u);
}

TEST_F(Http, PiecesOfTheFinalBodyOnly) {
    server().route("/r", redirect(302, "/sized"));
    server().route("/sized", {{"status", 200}, {"chunks", {"ab", "cd", "ef"}}, {"chunkDelayMs", 30}, {"contentLength", "6"}});
    server().route("/chunked", {{"status", 200}, {"chunks", {"abc", "def"}}, {"chunkDelayMs", 30}});
    struct Case {
        const char* path;
        std::optional<uint64_t> total;
    } cases[] = {{"/r", 6}, {"/chunked", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        size_t sum = 0, calls = 0;
        std::vector<std::optional<uint64_t>> totals;
        Request r;
        r.url = at(c.path);
        r.on_piece = [&](size_t n, std::optional<uint64_t> total) {
            sum += n;
            ++calls;
            totals.push_back(total);
            return true;
        };
        Outcome o = perform(r);
        ASSERT_TRUE(o.response) << o.failure->description;
        EXPECT_EQ(o.response->body, "abcdef");
        EXPECT_EQ(sum, 6u);  // the redirect's "moved" is not among the pieces
        EXPECT_GE(calls, 2u);
        for (const auto& t : totals) EXPECT_EQ(t, c.total);
    }
}

TEST_F(Http, TheTimeLimitCoversEveryRedirect) {
    // Two hops that each fit in the time limit and together do not: the
    // request ends with a Timeout on the second (a limit per hop would give
    // the second's answer). That shows only when the first hop gets through
    // within the limit, which most of it is left for; on a machine too busy
    // even for that (a sanitizer build under load, say) the same trial runs
    // again with every figure doubled, up to eight times the first.
    for (int scale = 1;; scale *= 2) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const int limit_ms = 4000 * scale;
        server().route("/slow1", {{"status", 302}, {"headers", {{"Location", "/slow2"}}}, {"delayMs", limit_ms / 4}});
        server().route("/slow2", {{"status", 200}, {"delayMs", limit_ms * 9 / 10}});
        Request r;
        r.url = at("/slow1");
        r.headers = {{"Authorization", "Bearer sekrit-2"}};
        r.timeout = std::chrono::milliseconds(limit_ms);
        Outcome o = perform(r);
        ASSERT_TRUE(o.failure) << "answered " << o.response->status;
        EXPECT_EQ(o.failure->kind, Failure::Kind::Timeout);
        EXPECT_EQ(o.failure->description.find("sekrit"), std::string::npos);
        if (o.failure->redirects_followed == 0 && scale < 8) continue;  // the first hop alone did not fit
        EXPECT_EQ(o.failure->url, at("/slow2"));
        EXPECT_EQ(o.failure->redirects_followed, 1);
        break;
    }
}

TEST_F(Http, StatusesAreResponses) {
    server().route("/missing", {{"status", 404}, {"body", "nope"}});
    server().route("/odd", {{"status", 299}});
    Request r;
    r.url = at("/missing");
    Outcome o = perform(r);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 404);
    EXPECT_EQ(o.response->reason, "Not Found");
    EXPECT_EQ(o.response->body, "nope");
    r.url = at("/odd");
    o = perform(r);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 299);
    EXPECT_EQ(o.response->reason, "");
    // A redirect without a Location is an answer like any other.
    server().route("/nowhere", {{"status", 302}});
    r.url = at("/nowhere");
    o = perform(r);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->status, 302);
}

TEST_F(Http, RefusedBeforeAnyRequest) {
    server().route("/to-file", redirect(302, "file:///etc/passwd"));
    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        Failure::Kind kind;
        size_t requests;
    } cases[] = {
        {"ftp://127.0.0.1/x", {}, Failure::Kind::InvalidUrl, 0},
        {"file:///etc/passwd", {}, Failure::Kind::InvalidUrl, 0},
        {"https://exa mple.test/", {}, Failure::Kind::InvalidUrl, 0},
        {"not a url", {}, Failure::Kind::InvalidUrl, 0},
        {at("/ok"), {{"Authorization", "Bearer a\r\nX-Injected: 1"}}, Failure::Kind::Other, 0},
        {at("/ok"), {{"Bad\nName", "v"}}, Failure::Kind::Other, 0},
        {at("/to-file"), {}, Failure::Kind::InvalidUrl, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        server().clear_log();
        Request r;
        r.url = c.url;
        r.headers = c.headers;
        Outcome o = perform(r);
        ASSERT_TRUE(o.failure);
        EXPECT_EQ(o.failure->kind, c.kind);
        EXPECT_EQ(o.failure->description.find("Bearer"), std::string::npos);
        EXPECT_EQ(server().requests().size(), c.requests);
    }
}

TEST_F(Http, BodyLimit) {
    server().route("/big", ok(std::string(5000, 'x')));
    Request r;
    r.url = at("/big");
    r.max_body = 4096;
    Outcome o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::TooLarge);
    EXPECT_EQ(o.failure->description, "response body exceeds 4096 bytes");
    r.max_body = 5000;
    o = perform(r);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->body.size(), 5000u);

    // A body far beyond the bound, streamed without a length, is cut off once
    // it passes the bound, not read to its end (4 GiB here).
    server().route("/endless", {{"status", 200}, {"stream", {{"pieceBytes", 1 << 20}, {"pieces", 4096}}}});
    r.url = at("/endless");
    r.max_body = 1 << 20;
    size_t pieces = 0;
    r.on_piece = [&](size_t n, std::optional<uint64_t>) {
        pieces += n;
        return true;
    };
    o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::TooLarge);
    EXPECT_LE(pieces, size_t{1} << 20);

    // A longer announced body is refused before any of it is kept.
    server().route("/announced", {{"status", 200}, {"contentLength", "2000000"}, {"chunks", {"abc"}}, {"after", "hang"}});
    r.url = at("/announced");
    pieces = 0;
    o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::TooLarge);
    EXPECT_EQ(pieces, 0u);
}

TEST_F(Http, TheCallerAndTheStallBoundCanEndATransfer) {
    server().route("/slow", {{"status", 200}, {"chunks", {"a", "b", "c", "d", "e"}}, {"chunkDelayMs", 200}});
    Request r;
    r.url = at("/slow");
    size_t calls = 0;
    r.on_piece = [&](size_t, std::optional<uint64_t>) { return ++calls < 2; };
    Outcome o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::Aborted);
    EXPECT_EQ(calls, 2u);

    // No byte for a whole window: stalled, whatever the total bound.
    server().route("/stuck", {{"status", 200}, {"contentLength", "100"}, {"chunks", {"abc"}}, {"after", "hang"}});
    r = Request{};
    r.url = at("/stuck");
    r.stall = Request::StallBound{1, std::chrono::seconds(1)};
    o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::Stalled);
    EXPECT_EQ(o.failure->description, "the transfer stalled: fewer than 1 byte in 1 second");
    // A server that accepts and never answers stalls the same way.
    server().route("/silent", {{"hang", true}});
    r.url = at("/silent");
    o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::Stalled);

    // A slow body that keeps moving is not a stall: 10 pieces, one every 300 ms,
    // with a 1-second window.
    server().route("/trickle", {{"status", 200}, {"chunks", json(std::vector<std::string>(10, "xy"))}, {"chunkDelayMs", 300}});
    r.url = at("/trickle");
    o = perform(r);
    ASSERT_TRUE(o.response) << o.failure->description;
    EXPECT_EQ(o.response->body, "xyxyxyxyxyxyxyxyxyxy");
}

TEST_F(Http, BodiesCutOffOrOddlyAnnounced) {
    // Announced 100 bytes, 3 sent, then the connection dropped.
    server().route("/cut", {{"status", 200}, {"contentLength", "100"}, {"chunks", {"abc"}}, {"after", "destroy"}});
    Request r;
    r.url = at("/cut");
    Outcome o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::BodyBroken);
    EXPECT_FALSE(o.response);

    // A Content-Length that is not a decimal number leaves the reply's length
    // unknown (curl alone would take "12abc" as 12 and "0x10" as 0 and give a
    // cut body as whole): refused, no body given.
    const char* const ours = "invalid Content-Length in the response";
    const std::pair<const char*, const char*> lengths[] = {
        {"0x10", ours}, {"12abc", ours}, {"1 6", ours}, {"99999999999999999999", ours},
        {"-1", ours}, {"abc", ours},  // refused by curl itself, before the header reaches the client
    };
    for (const auto& [length, text] : lengths) {
        SCOPED_TRACE(length);
        server().route("/odd", {{"status", 200}, {"contentLength", length}, {"body", "abcdefghijklmnop"}});
        r.url = at("/odd");
        size_t pieces = 0;
        r.on_piece = [&](size_t, std::optional<uint64_t>) {
            ++pieces;
            return true;
        };
        o = perform(r);
        ASSERT_TRUE(o.failure);
        EXPECT_FALSE(o.response);
        EXPECT_EQ(o.failure->kind, Failure::Kind::BodyBroken);
        EXPECT_EQ(o.failure->description, text);
        EXPECT_EQ(pieces, 0u);
    }
}

TEST_F(Http, TrailerFieldsAreNotHeaders) {
    // A 302 whose only Location is a trailer field is the final answer, and
    // the trailers are not among the response's headers.
    server().route("/trailer", {{"status", 302}, {"body", "moved"}, {"trailers", {{"Location", at("/elsewhere", 1)}, {"X-Late", "1"}}}});
    server().route("/elsewhere", ok());
    Request r;
    r.url = at("/trailer");
    Outcome o = perform(r);
    ASSERT_TRUE(o.response) << o.failure->description;
    EXPECT_EQ(o.response->status, 302);
    EXPECT_EQ(o.response->body, "moved");
    for (const auto& [name, value] : o.response->headers) {
        EXPECT_NE(name, "Location");
        EXPECT_NE(name, "X-Late");
    }
    EXPECT_EQ(server().requests().size(), 1u);
}

// The desktop's proxy, as GIO's resolver gives it from the proxy variables:
// each request goes through it unless no_proxy names the host; a proxy the
// caller names wins.
TEST_F(Http, TheDesktopsProxyIsUsed) {
    server().route("/ok", ok());
    qv_test::ConnectProxy proxy(server().port());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> vars;
        bool through_proxy;
    } cases[] = {
        {"https_proxy", {{"https_proxy", proxy.url()}}, true},
        {"http_proxy only", {{"http_proxy", proxy.url()}}, true},
        {"no_proxy names the host", {{"https_proxy", proxy.url()}, {"no_proxy", "updates.quorvale.example"}}, false},
        {"no_proxy names its domain", {{"https_proxy", proxy.url()}, {"no_proxy", ".quorvale.example"}}, false},
        {"no proxy at all", {}, false},
    };
    const char* all[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                         "all_proxy", "ALL_PROXY"};
    // The proxy is chosen by the URL's host; the test's connect-to sends
    // direct connections, and the proxy's tunnel, to the test server.
    connect_to_for_tests("updates.quorvale.example", server().port(), "127.0.0.1", server().port());
    const std::string url = "https://updates.quorvale.example:" + std::to_string(server().port()) + "/ok";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* v : all) ::unsetenv(v);
        for (const auto& [k, v] : c.vars) ::setenv(k, v.c_str(), 1);
        const size_t before = proxy.requests().size();
        Request r;
        r.url = url;
        Outcome o = perform(r);
        for (const char* v : all) ::unsetenv(v);
        ASSERT_TRUE(o.response) << o.failure->description;
        EXPECT_EQ(o.response->status, 200);
        const auto seen = proxy.requests();
        if (c.through_proxy) {
            ASSERT_EQ(seen.size(), before + 1);
            // (The test's connect-to names the tunnel's end in place of the host.)
            EXPECT_EQ(seen.back(), "CONNECT 127.0.0.1:" + std::to_string(server().port()));
        } else {
            EXPECT_EQ(seen.size(), before);
        }
    }
    // The caller's proxy wins over the variables (here one that refuses connections).
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    Request r;
    r.url = url;
    r.proxy = "http://127.0.0.1:9";
    Outcome o = perform(r);
    ::unsetenv("https_proxy");
    connect_to_for_tests("updates.quorvale.example", server().port(), "", 0);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::Connect);
}

// The proxy variables GIO's resolver reads; each test that sets one clears them all.
const char* const kProxyVars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                                  "all_proxy", "ALL_PROXY"};
void clear_proxy_vars() {
    for (const char* v : kProxyVars) ::unsetenv(v);
}

// curl quotes a proxy URL it cannot use whole, user name and password with
// it; no failure text carries them, wherever the proxy came from.
TEST_F(Http, NoFailureTextCarriesAProxysCredentials) {
    struct Case {
        const char* name;
        const char* var;       // the desktop's proxy through this variable; null: the caller's proxy
        std::string proxy;
        const char* shown;     // how the failure names the proxy; null: it does not
    } cases[] = {
        {"a space in the password", "https_proxy", "http://u:s3cret x@127.0.0.1:3103", "'http://***@127.0.0.1:3103'"},
        {"a scheme curl refuses", "https_proxy", "ftp://u:s3cret@127.0.0.1:3103", "'ftp://***@127.0.0.1:3103'"},
        {"an @ in the password", "http_proxy", "http://u:s3c@ret@127.0.0.1:3103", "'http://***@127.0.0.1:3103'"},
        {"a slash in the password", nullptr, "http://u:s3c/ret@127.0.0.1:99999", "'http://***@127.0.0.1:99999'"},
        {"no scheme", "https_proxy", "u:s3cret x@127.0.0.1:3103", "'***@127.0.0.1:3103'"},
        {"the caller's proxy", nullptr, "http://u:s3cret x@127.0.0.1:3103", "'http://***@127.0.0.1:3103'"},
        {"the caller's proxy refuses the connection", nullptr, "socks5h://u:s3cret@127.0.0.1:9", nullptr},
    };
    server().route("/ok", ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_proxy_vars();
        if (c.var) ::setenv(c.var, c.proxy.c_str(), 1);
        Request r;
        r.url = at("/ok");
        if (!c.var) r.proxy = c.proxy;
        Outcome o = perform(r);
        clear_proxy_vars();
        ASSERT_TRUE(o.failure);
        EXPECT_EQ(o.failure->description.find("s3c"), std::string::npos) << o.failure->description;
        if (c.shown) {
            EXPECT_NE(o.failure->description.find(c.shown), std::string::npos) << o.failure->description;
        }
        EXPECT_TRUE(server().requests().empty());
    }
}

// The same through the application's own text for a failed sign-in exchange.
TEST_F(Http, TheExchangeFailureNamesNoProxyCredentials) {
    qv::cloud::use_api_origin_for_tests(server().origin());
    clear_proxy_vars();
    ::setenv("https_proxy", "http://u:s3cret x@127.0.0.1:3103", 1);
    auto token = qv::cloud::exchange_code_for_token("c0de");
    clear_proxy_vars();
    qv::cloud::use_api_origin_for_tests("");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "exchange request failed: " + at("/api/auth/desktop/exchange") +
                                 ": Unsupported proxy syntax in 'http://***@127.0.0.1:3103'");
}

// The desktop's SOCKS proxies are GIO's: the name goes to the proxy, which
// resolves it (socks5h, socks4a), as GIO's own client does. Here only the
// proxy can resolve the test's name. A SOCKS URL the caller names is used as
// given: socks5 resolves here.
TEST_F(Http, TheDesktopsSocksProxiesResolveNamesAtTheProxy) {
    server().route("/ok", ok());
    qv_test::SocksProxy proxy(server().port());
    const std::string host = "updates.quorvale.example:" + std::to_string(server().port());
    const std::string url = "https://" + host + "/ok";
    struct Case {
        const char* name;
        const char* var;           // the desktop's proxy through this variable; null: the caller's proxy
        std::string proxy;
        const char* proxy_saw;     // the proxy's log line; null: the request fails before the proxy
    } cases[] = {
        {"socks5", "https_proxy", proxy.url("socks5"), "SOCKS5 "},
        {"socks: GIO's generic form", "https_proxy", proxy.url("socks"), "SOCKS5 "},
        {"socks5 in capitals", "https_proxy", proxy.url("SOCKS5"), "SOCKS5 "},
        {"socks4", "http_proxy", proxy.url("socks4"), "SOCKS4A "},
        {"socks5h as it stands", "https_proxy", proxy.url("socks5h"), "SOCKS5 "},
        {"the caller's socks5h", nullptr, proxy.url("socks5h"), "SOCKS5 "},
        {"the caller's socks4a", nullptr, proxy.url("socks4a"), "SOCKS4A "},
        {"the caller's socks5 resolves here", nullptr, proxy.url("socks5"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_proxy_vars();
        if (c.var) ::setenv(c.var, c.proxy.c_str(), 1);
        const size_t before = proxy.requests().size();
        Request r;
        r.url = url;
        if (!c.var) r.proxy = c.proxy;
        Outcome o = perform(r);
        clear_proxy_vars();
        const auto seen = proxy.requests();
        if (!c.proxy_saw) {
            ASSERT_TRUE(o.failure);
            EXPECT_NE(o.failure->description.find("resolve"), std::string::npos) << o.failure->description;
            EXPECT_EQ(seen.size(), before);
            continue;
        }
        ASSERT_TRUE(o.response) << o.failure->description;
        EXPECT_EQ(o.response->status, 200);
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back(), c.proxy_saw + host);
    }
}

TEST_F(Http, TheTestCaIsTrustedOnlyWhenAskedFor) {
    server().route("/ok", ok());
    trust_extra_ca_for_tests("");
    Request r;
    r.url = at("/ok");
    Outcome o = perform(r);
    trust_extra_ca_for_tests(env().ca.ca_pem);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::Connect);
    EXPECT_NE(o.failure->description.find("certificate"), std::string::npos) << o.failure->description;
    EXPECT_TRUE(server().requests().empty());
    o = perform(r);
    ASSERT_TRUE(o.response) << o.failure->description;
}

// Requests verify against one trust store of the process. A change of the
// test CA reaches requests started afterwards; a request under way keeps the
// store it started with, to its last hop (here a new connection to another
// listener after the change).
TEST_F(Http, ARequestKeepsTheTrustItStartedWith) {
    server().route("/slow", {{"status", 302}, {"headers", {{"Location", at("/ok", 1)}}}, {"delayMs", 2000}});
    server().route("/ok", ok());
    Outcome under_way;
    std::thread t([&] {
        Request r;
        r.url = at("/slow");
        under_way = perform(r);
    });
    while (server().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    trust_extra_ca_for_tests("");
    Request fresh;
    fresh.url = at("/ok");
    Outcome refused = perform(fresh);
    t.join();
    trust_extra_ca_for_tests(env().ca.ca_pem);
    ASSERT_TRUE(refused.failure);
    EXPECT_NE(refused.failure->description.find("certificate"), std::string::npos) << refused.failure->description;
    ASSERT_TRUE(under_way.response) << under_way.failure->description;
    EXPECT_EQ(under_way.response->status, 200);
    EXPECT_EQ(under_way.response->redirects_followed, 1);
}

TEST_F(Http, ConnectionRefused) {
    Request r;
    r.url = "https://127.0.0.1:9/x";
    Outcome o = perform(r);
    ASSERT_TRUE(o.failure);
    EXPECT_EQ(o.failure->kind, Failure::Kind::Connect);
    EXPECT_EQ(o.failure->url, "https://127.0.0.1:9/x");
}

// A reply framed by its chunks that also carries a Content-Length: the
// Transfer-Encoding overrides it, so the length announces nothing, neither a
// total nor a body past the bound.
TEST_F(Http, ATransferEncodingOverridesTheContentLength) {
    server().route("/both", {{"status", 200}, {"contentLength", "1000000"}, {"body", "abcdefghijklmnop"},
                             {"trailers", {{"X-Late", "1"}}}});
    Request r;
    r.url = at("/both");
    r.max_body = 1000;
    std::vector<std::optional<uint64_t>> totals;
    r.on_piece = [&](size_t, std::optional<uint64_t> total) {
        totals.push_back(total);
        return true;
    };
    Outcome o = perform(r);
    ASSERT_TRUE(o.response) << o.failure->description;
    EXPECT_EQ(o.response->body, "abcdefghijklmnop");
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_EQ(t, std::nullopt);
}

// A connection that is never made is told apart from an answer that never
// comes: the connection's own bound names it, the whole bound does not.
TEST_F(Http, NoConnectionWithinTheConnectionBound) {
    qv_test::SilentListener silent;
    const std::string silent_url = silent.https_origin() + "/x";
    server().route("/hang", {{"hang", true}});
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string url;
        milliseconds connect, whole;  // 0: none
        Failure::Kind kind;
    } cases[] = {
        {"no handshake, no whole bound", silent_url, milliseconds(300), milliseconds(0), Failure::Kind::ConnectTimeout},
        {"no handshake, a longer whole bound", silent_url, milliseconds(300), milliseconds(5000),
         Failure::Kind::ConnectTimeout},
        {"no handshake, the whole bound first", silent_url, milliseconds(5000), milliseconds(300),
         Failure::Kind::Timeout},
        {"connected, no answer", at("/hang"), milliseconds(2000), milliseconds(4000), Failure::Kind::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.url = c.url;
        r.connect_timeout = c.connect;
        if (c.whole.count() > 0) r.timeout = c.whole;
        Outcome o = perform(r);
        ASSERT_TRUE(o.failure);
        EXPECT_EQ(o.failure->kind, c.kind) << o.failure->description;
        EXPECT_EQ(o.failure->url, c.url);
    }
}

}  // namespace
