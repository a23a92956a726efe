// A loopback port that takes connections (the kernel completes the TCP
// handshake from its backlog) and never says a word: a TLS handshake with it
// never ends, and a request to it never gets an answer. Closed with the object.
#pragma once

#include <cstdint>
#include <string>

namespace qv_test {

class SilentListener {
public:
    SilentListener();  // throws std::runtime_error when it cannot listen
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    uint16_t port() const { return port_; }
    // "https://127.0.0.1:PORT"
    std::string https_origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace qv_test
