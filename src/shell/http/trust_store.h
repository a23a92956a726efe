// One trust store for every request of the process: the system's roots (and
// a test build's extra CA) parsed once, not into each request's TLS context
// (some 0.8 MB per connection otherwise). Shell-internal; any thread.
#pragma once

#include "shell/http/curl_handles.h"

#include <string>

namespace shell::http::detail {

// A counted reference to the shared store (an OpenSSL X509_STORE), or empty:
// when libcurl's TLS library is not the OpenSSL this code knows, or the
// roots could not be read, curl loads them itself for each request as before.
class TrustStore {
public:
    TrustStore() = default;
    explicit TrustStore(void* store) : store_(store) {}  // takes one reference
    TrustStore(TrustStore&& o) noexcept : store_(o.store_) { o.store_ = nullptr; }
    TrustStore& operator=(TrustStore&& o) noexcept;
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();
    explicit operator bool() const { return store_ != nullptr; }
    void* get() const { return store_; }

private:
    void* store_ = nullptr;
};

// The store, built on first use (and again after set_trust_store_extra_ca).
TrustStore shared_trust_store(const CurlApi* api);

// Has the handle's TLS connections verify against `store`, and curl load no
// roots of its own; false (nothing changed) when curl does not take it.
// Set on every use of the handle: curl_easy_reset clears it.
bool use_trust_store(const CurlApi* api, CURL* handle, const TrustStore& store);

// Test builds only (through trust_extra_ca_for_tests): the store also holds
// this PEM file's certificates; "" for the system's roots alone. Requests
// started afterwards use the new store; those running keep theirs.
void set_trust_store_extra_ca(std::string pem_path);

}  // namespace shell::http::detail
