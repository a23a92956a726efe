// libFuzzer target: the URL parser's invariants (no crash; the serialisation
// parses back to itself), and URL patterns compiled from the same bytes.
#include "shell/url/url_pattern.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const shell::url::Url base = *shell::url::Url::parse("https://user:pw@base.example:8443/a/b?q#f");
    for (const shell::url::Url* b : {static_cast<const shell::url::Url*>(nullptr), &base}) {
        auto r = shell::url::Url::parse(input, b);
        if (!r) continue;
        auto again = shell::url::Url::parse(r->href());
        if (!again || again->href() != r->href()) {
            std::fprintf(stderr, "not idempotent: %s\n", r->href().c_str());
            std::abort();
        }
        (void)r->origin();
        (void)r->query_pairs();
    }
    // Patterns come from the build and are short; runs of "*" and groups must
    // still compile and match in bounded time.
    if (size < 256) {
        auto p = shell::url::UrlPattern::compile(input, std::string_view("https://base.example/dir/"));
        if (p) (void)p->exec("https://base.example/dir/x?y#z");
    }
    return 0;
}
