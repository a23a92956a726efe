// Test support: a throw-away certificate authority and a loopback HTTPS server
// (tests/support/tls_server.js) that records every request and answers from a
// routes table the test rewrites as it goes. Failures to set either up throw
// std::runtime_error, which fails the test that asked.
// A TlsServer is used by one thread at a time; requests() may be called while
// other threads talk to the server.
#pragma once

#include "shell/process/child.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qv_test {

// A CA and a leaf for 127.0.0.1 and localhost (and `extra_dns_names`) signed
// by it, made by openssl into `dir` (which must exist): ca.pem, server.pem,
// server-key.pem.
struct TestCa {
    std::string ca_pem;
    std::string server_cert;
    std::string server_key;
};
TestCa make_test_ca(const std::string& dir, const std::vector<std::string>& extra_dns_names = {});

// A fresh folder under the temporary folder, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "qv-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

struct RecordedRequest {
    std::string method;
    std::string url;     // path and query as sent
    uint16_t port = 0;   // the listener that took it
    nlohmann::json headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const;  // "" when absent
    bool has_header(const std::string& lower_name) const;
};

class TlsServer {
public:
    // Starts the server with the CA's leaf on `listeners` free ports of 127.0.0.1.
    explicit TlsServer(const TestCa& ca, int listeners = 1);
    ~TlsServer();  // kills the server by its process id and reaps it
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    uint16_t port(int listener = 0) const { return ports_.at(listener); }
    // "https://127.0.0.1:{port}" (or with `host` in place of 127.0.0.1).
    std::string origin(int listener = 0, const std::string& host = "127.0.0.1") const;

    // Replaces the whole routes table / adds or replaces one path's route
    // (see tls_server.js for the members of a route).
    void set_routes(const nlohmann::json& routes);
    void route(const std::string& path, const nlohmann::json& spec);

    // The requests so far, in arrival order; clear_log() forgets them.
    std::vector<RecordedRequest> requests() const;
    void clear_log();

private:
    void write_routes();
    ScratchDir dir_;
    nlohmann::json routes_ = nlohmann::json::object();
    shell::Child child_;
    shell::Fd stdin_;
    std::vector<uint16_t> ports_;
};

// A loopback HTTP proxy (tests/support/connect_proxy.js) that tunnels every
// CONNECT to 127.0.0.1:`target_port`, whatever host it names, and records the
// request lines it got.
class ConnectProxy {
public:
    explicit ConnectProxy(uint16_t target_port);
    ~ConnectProxy();  // kills the proxy by its process id and reaps it
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "CONNECT host:port" lines, in arrival order.
    std::vector<std::string> requests() const;

private:
    ScratchDir dir_;
    shell::Child child_;
    shell::Fd stdin_;
    uint16_t port_ = 0;
};

// A loopback SOCKS proxy (tests/support/socks_proxy.js; versions 4, 4a and 5)
// that alone resolves names: every host name leads to 127.0.0.1:`target_port`;
// an address in place of a name (the client resolved it itself) is refused.
class SocksProxy {
public:
    explicit SocksProxy(uint16_t target_port);
    ~SocksProxy();  // kills the proxy by its process id and reaps it
    SocksProxy(const SocksProxy&) = delete;
    SocksProxy& operator=(const SocksProxy&) = delete;
    uint16_t port() const { return port_; }
    // "{scheme}://127.0.0.1:{port}"
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
    // "SOCKS5 host:port", "SOCKS4A host:port", "SOCKS4 a.b.c.d:port" lines
    // (and "SOCKS5 user NAME" for a sign-in), in arrival order.
    std::vector<std::string> requests() const;

private:
    ScratchDir dir_;
    shell::Child child_;
    shell::Fd stdin_;
    uint16_t port_ = 0;
};

}  // namespace qv_test
