// Serving the embedded assets under the shell's own page scheme: path
// lookup with fallbacks, decompression per request, the content-security
// policy with a fresh nonce per placeholder occurrence. Pure and thread-safe;
// the WebKit scheme handler only carries the response over.
#pragma once

#include "shell/core/app_context.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct PageResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A source of 64-bit random numbers; the default reads the system's random source.
using NonceSource = std::function<uint64_t()>;
uint64_t system_random_u64();

// The asset key a request path resolves to, or null when none does
// (the last fallback, "index.html", is tried too).
const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view request_path);

// The full response for a request path of the page origin. Status 500 with a
// plain-text body when no response can be built.
PageResponse serve_embedded(const AppContext& ctx, std::string_view request_path,
                            const NonceSource& nonce = system_random_u64);

// The policy with each style nonce added to style-src (after 'self', which is
// added first when missing) and each script nonce to script-src.
std::string extend_csp(std::string_view policy, const std::vector<uint64_t>& style_nonces,
                       const std::vector<uint64_t>& script_nonces);

// Brotli decompression; an error text on a broken stream.
Result<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace shell
