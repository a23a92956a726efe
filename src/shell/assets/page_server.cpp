/*
 * Turns a request path into a response built from the embedded, brotli-compressed assets.
 * find_asset normalises the path and tries a fixed list of candidate keys, ending with the root
 * index page. serve_embedded then decompresses the matching asset and replaces each style
 * placeholder and each script placeholder with a fresh number from the NonceSource. For .html keys
 * it also adds a Content-Security-Policy header, which extend_csp builds from the configured
 * policy and those numbers. No state is kept between calls.
 */
#include "shell/assets/page_server.h"

#include <brotli/decode.h>

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace shell {

// Fills the eight bytes of v from getrandom, looping because one call may return fewer bytes than
// asked. An interrupted call is retried; any other error ends the loop, and bytes not yet filled
// stay zero.
uint64_t system_random_u64() {
    uint64_t v = 0;
    auto* p = reinterpret_cast<unsigned char*>(&v);
    size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    return v;
}

namespace {

// Gives the value of one hex digit, or -1, so that percent_decode can leave a malformed escape as
// written.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes. A % without two hex digits after it is copied as is: "a%2Fb" gives "a/b",
// while "100%" and "%zz" stay unchanged.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hexval(s[i + 1]);
            int l = hexval(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// A linear scan that returns the first asset whose key equals key, or null when none does.
const EmbeddedAsset* lookup(const EmbeddedAssets& assets, std::string_view key) {
    for (auto& a : assets.assets)
        if (a.key == key) return &a;
    return nullptr;
}

}  // namespace

const EmbeddedAsset* find_asset(const EmbeddedAssets& assets, std::string_view request_path) {
    std::string_view p = request_path;
    // One trailing slash is removed before decoding, so "/docs/" is looked up as "docs". An
    // encoded "%2F" at the end survives, because it only becomes a slash after this step.
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = percent_decode(p);
    // One leading slash is removed after decoding; the candidates put it back. Both "/" and ""
    // therefore end up as "index.html".
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    // The candidates are tried in order. For example, "/docs" tries /docs, /docs.html,
    // /docs/index.html, then /index.html, so any unknown path is answered with the root page when
    // that page exists.
    if (path.empty()) path = "index.html";
    // Keys carry the leading "/".
    for (const std::string& cand : {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
        if (auto* a = lookup(assets, cand)) return a;
    // Reached only when not even /index.html is an embedded key.
    return nullptr;
}

// Streams the whole input through one decoder, taking up to 16384 bytes of output per round and
// appending each round's output. The loop repeats while the decoder reports its output buffer
// full. Only SUCCESS, meaning a complete stream, counts as a result. Input that stops early ends
// with a different result and is reported as corrupt.
Result<std::string> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return err("brotli decoder unavailable");
    std::string out;
    size_t avail_in = data.size();
    const uint8_t* next_in = data.data();
    BrotliDecoderResult r;
    do {
        uint8_t buf[16384];
        size_t avail_out = sizeof buf;
        uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder is destroyed before the result is checked, so the success path and the error
    // path both free it.
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return err("corrupt brotli stream");
    return out;
}

// Splits the policy on ';' into directives, each a name followed by sources separated by spaces or
// tabs, then adds the nonces. The directives are rejoined with "; " and single spaces, so the
// original spacing is not kept. For example, "default-src 'self'; style-src x" with style nonce 7
// gives "default-src 'self'; style-src 'self' x 'nonce-7'".
std::string extend_csp(std::string_view policy, const std::vector<uint64_t>& style_nonces,
                       const std::vector<uint64_t>& script_nonces) {
    struct Directive {
        std::string name;
        std::vector<std::string> sources;
    };
    std::vector<Directive> dirs;
    size_t pos = 0;
    // The <= lets an empty policy, or one ending in ';', produce a final empty part. That part is
    // dropped because its name is empty.
    while (pos <= policy.size()) {
        size_t semi = policy.find(';', pos);
        std::string_view part = policy.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
        Directive d;
        size_t i = 0;
        // The tokenizer shares i with each call, skips leading blanks, and returns "" once the
        // part is used up; that empty token ends the sources loop below.
        auto next_token = [&]() -> std::string {
            while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
            size_t s = i;
            while (i < part.size() && part[i] != ' ' && part[i] != '\t') ++i;
            return std::string(part.substr(s, i - s));
        };
        d.name = next_token();
        for (std::string t = next_token(); !t.empty(); t = next_token()) d.sources.push_back(t);
        if (!d.name.empty()) dirs.push_back(std::move(d));
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    // Does nothing without nonces. If the name appears more than once, the last matching directive
    // is used; a missing directive is appended at the end.
    auto add = [&](std::string_view name, const std::vector<uint64_t>& nonces) {
        if (nonces.empty()) return;
        Directive* d = nullptr;
        for (auto& x : dirs)
            if (x.name == name) d = &x;
        if (!d) {
            dirs.push_back({std::string(name), {}});
            d = &dirs.back();
        }
        bool has_self = false;
        for (auto& s : d->sources)
            if (s == "'self'") has_self = true;
        // 'self' is put at the front, and only when it is missing, so an existing 'self' is
        // neither moved nor duplicated.
        if (!has_self) d->sources.insert(d->sources.begin(), "'self'");
        for (uint64_t n : nonces) d->sources.push_back("'nonce-" + std::to_string(n) + "'");
    };
    add("style-src", style_nonces);
    add("script-src", script_nonces);
    std::string out;
    for (auto& d : dirs) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (auto& s : d.sources) out += " " + s;
    }
    return out;
}

namespace {

// Replaces every occurrence of `placeholder` by a fresh nonce and collects them.
void fill_nonces(std::string& body, std::string_view placeholder, const NonceSource& nonce, std::vector<uint64_t>& out) {
    size_t pos = 0;
    while ((pos = body.find(placeholder, pos)) != std::string::npos) {
        uint64_t n = nonce();
        std::string text = std::to_string(n);
        body.replace(pos, placeholder.size(), text);
        // The search resumes after the inserted digits, so each occurrence is replaced exactly
        // once and replacements are never scanned again.
        pos += text.size();
        // One entry per occurrence, in document order, so the policy lists exactly the numbers
        // that appear in the body.
        out.push_back(n);
    }
}

}  // namespace

PageResponse serve_embedded(const AppContext& ctx, std::string_view request_path, const NonceSource& nonce) {
    PageResponse r;
    const EmbeddedAsset* a = find_asset(ctx.assets, request_path);
    if (!a) {
        // A path that resolves to no asset gets the same 500 plain-text form as a decode failure
        // below.
        r.status = 500;
        r.content_type = "text/plain";
        r.body = "failed to get response";
        return r;
    }
    auto page = brotli_decompress(a->brotli);
    if (!page) {
        r.status = 500;
        r.content_type = "text/plain";
        r.body = "failed to decode asset: " + page.error();
        return r;
    }
    r.body = std::move(*page);
    std::vector<uint64_t> style, script;
    // Style placeholders are filled before script ones, and the nonce source is called once for
    // each occurrence.
    fill_nonces(r.body, kStyleNoncePlaceholder, nonce, style);
    fill_nonces(r.body, kScriptNoncePlaceholder, nonce, script);
    std::string_view key = a->key;
    // The resolved key decides the content type, not the request path. A request for "/docs"
    // served from "/docs.html" or an index fallback is HTML and gets the policy header; any other
    // key gets a generic type and no header.
    bool html = key.size() >= 5 && key.substr(key.size() - 5) == ".html";
    r.content_type = html ? "text/html" : "application/octet-stream";
    if (html) r.headers.emplace_back("Content-Security-Policy", extend_csp(ctx.config.csp, style, script));
    return r;
}

}  // namespace shell
