#include "shell/http/trust_store.h"

#include "shell/base/lazy_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string_view>

namespace shell::http::detail {

namespace {

// The few OpenSSL entry points this needs, declared here rather than taken
// from OpenSSL's headers (a build need not have them): C functions whose
// form has held since OpenSSL 1.1.0. The types stay opaque.
struct x509_store;
struct ssl_ctx;
constexpr int kSslCtrlSetVerifyCertStore = 106;     // SSL_CTRL_SET_VERIFY_CERT_STORE
constexpr unsigned long kTrustedFirst = 0x8000;     // X509_V_FLAG_TRUSTED_FIRST
constexpr unsigned long kPartialChain = 0x80000;    // X509_V_FLAG_PARTIAL_CHAIN

struct SslApi {
    x509_store* (*store_new)();
    void (*store_free)(x509_store*);
    int (*store_up_ref)(x509_store*);
    int (*load_locations)(x509_store*, const char* file, const char* dir);
    int (*set_flags)(x509_store*, unsigned long);
    long (*ctx_ctrl)(ssl_ctx*, int, long, void*);
};

// OpenSSL as libcurl loaded it, never another copy: only a library already
// in the process is opened (RTLD_NOLOAD), so nothing more is mapped, and
// only when curl says it uses OpenSSL of that version.
const SslApi* ssl_api(const CurlApi* curl) {
    static const SslApi* api = [curl]() -> const SslApi* {
        const curl_version_info_data* v = curl->version_info(CURLVERSION_NOW);
        if (!v || !v->ssl_version) return nullptr;
        const std::string_view version = v->ssl_version;
        const char* ssl_name = nullptr;
        const char* crypto_name = nullptr;
        if (version.rfind("OpenSSL/3.", 0) == 0) {
            ssl_name = "libssl.so.3";
            crypto_name = "libcrypto.so.3";
        } else if (version.rfind("OpenSSL/1.1.", 0) == 0) {
            ssl_name = "libssl.so.1.1";
            crypto_name = "libcrypto.so.1.1";
        } else {
            return nullptr;
        }
        void* ssl = ::dlopen(ssl_name, RTLD_NOW | RTLD_NOLOAD);
        void* crypto = ::dlopen(crypto_name, RTLD_NOW | RTLD_NOLOAD);
        if (!ssl || !crypto) return nullptr;  // (a handle opened stays open: the library does anyway)
        auto* a = new SslApi{};
        LibrarySymbols from_crypto(crypto), from_ssl(ssl);
        from_crypto(a->store_new, "X509_STORE_new");
        from_crypto(a->store_free, "X509_STORE_free");
        from_crypto(a->store_up_ref, "X509_STORE_up_ref");
        from_crypto(a->load_locations, "X509_STORE_load_locations");
        from_crypto(a->set_flags, "X509_STORE_set_flags");
        from_ssl(a->ctx_ctrl, "SSL_CTX_ctrl");
        if (!from_crypto.all() || !from_ssl.all()) {
            delete a;
            return nullptr;
        }
        return a;
    }();
    return api;
}

// The one store and what it was built from. The lock is held while a store
// is built (once per process, a few tens of milliseconds): requests that
// come meanwhile wait for that store rather than each parsing the roots.
std::mutex g_mu;
x509_store* g_store = nullptr;  // the reference held here
bool g_built = false;           // g_store is what the last build gave (maybe none)
std::string g_extra_ca;

x509_store* build_store(const CurlApi* curl, const SslApi* ssl) {
    // The roots curl itself would load: its built-in bundle and folder.
    EasyPtr probe(curl->easy_init());
    if (!probe) return nullptr;
    char* file = nullptr;
    char* dir = nullptr;
    curl->easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
    curl->easy_getinfo(probe.get(), CURLINFO_CAPATH, &dir);
    if (!file && !dir) return nullptr;
    x509_store* store = ssl->store_new();
    if (!store) return nullptr;
    if (ssl->load_locations(store, file, dir) != 1) {
        ssl->store_free(store);
        return nullptr;  // curl will say what is wrong with its roots
    }
    if (!g_extra_ca.empty()) (void)ssl->load_locations(store, g_extra_ca.c_str(), nullptr);
    // What curl sets on a store it fills: chains built from the trusted
    // certificates first, and a trusted intermediate ends a chain.
    ssl->set_flags(store, kTrustedFirst | kPartialChain);
    return store;
}

// Gives each TLS context a reference to the store, for verifying the peer
// alone: curl's own setup of the context's default store (empty, as curl
// loads no roots) never touches the shared one.
CURLcode on_ssl_ctx(CURL*, void* ctx, void* store) {
    const SslApi* ssl = ssl_api(curl_api());
    if (!ssl || ssl->ctx_ctrl(static_cast<ssl_ctx*>(ctx), kSslCtrlSetVerifyCertStore, 1, store) != 1)
        return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

}  // namespace

TrustStore& TrustStore::operator=(TrustStore&& o) noexcept {
    if (this != &o) {
        TrustStore gone(std::move(*this));
        store_ = o.store_;
        o.store_ = nullptr;
    }
    return *this;
}

TrustStore::~TrustStore() {
    if (store_) ssl_api(curl_api())->store_free(static_cast<x509_store*>(store_));
}

TrustStore shared_trust_store(const CurlApi* api) {
    const SslApi* ssl = ssl_api(api);
    if (!ssl) return {};
    std::lock_guard lk(g_mu);
    if (!g_built) {
        g_store = build_store(api, ssl);
        g_built = true;
    }
    if (!g_store || ssl->store_up_ref(g_store) != 1) return {};
    return TrustStore(g_store);
}

bool use_trust_store(const CurlApi* api, CURL* handle, const TrustStore& store) {
    if (!store) return false;
    if (api->easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx) != CURLE_OK) return false;
    api->easy_setopt(handle, CURLOPT_SSL_CTX_DATA, store.get());
    api->easy_setopt(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    api->easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    return true;
}

void set_trust_store_extra_ca(std::string pem_path) {
    const CurlApi* api = curl_api();
    const SslApi* ssl = api ? ssl_api(api) : nullptr;
    x509_store* old = nullptr;
    {
        std::lock_guard lk(g_mu);
        g_extra_ca = std::move(pem_path);
        old = g_store;
        g_store = nullptr;
        g_built = false;
    }
    if (old && ssl) ssl->store_free(old);  // requests running hold their own reference
}

}  // namespace shell::http::detail
