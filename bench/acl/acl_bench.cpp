// One grant check, as the bridge makes it for every page call: lookup by
// command key, then a scan of the command's two to five entries.
#include "main/build_app_context.h"
#include "main/embedded_assets.h"
#include "quorvale/build_settings.h"
#include "shell/acl/acl.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qv::app;

namespace {

// Built once, on the first call, from the app context over the embedded assets; every benchmark
// shares it, so the setup stays out of the timed loops.
const shell::acl::Authority& authority() {
    static const shell::acl::Authority a = [] {
        auto ctx = build_app_context(embedded_assets());
        // Without a context there are no grants to check, so the error is printed and the process
        // exits.
        if (!ctx) {
            std::fprintf(stderr, "[quorvale] %s\n", ctx.error().c_str());
            std::exit(1);
        }
        return shell::acl::Authority(std::move(ctx->acl));
    }();
    return a;
}

shell::url::Url page(const std::string& text) {
    auto u = shell::url::Url::parse(text);
    // A URL that fails to parse ends the process rather than timing a check against a default URL.
    if (!u) std::exit(1);
    return *u;
}

void check(benchmark::State& state, const char* key, const char* window, const std::string& url) {
    const auto& a = authority();
    shell::url::Url u = url.empty() ? shell::url::Url() : page(url);
    // An empty url sets the origin's flag and passes no URL pointer; otherwise the pointer refers
    // to u, which lives until the loop ends.
    shell::acl::CallOrigin origin{url.empty(), url.empty() ? nullptr : &u};
    // DoNotOptimize keeps each check's result, so the compiler cannot drop the call.
    for (auto _ : state) benchmark::DoNotOptimize(a.check(key, window, window, origin));
}

void BM_StartPageAppCommand(benchmark::State& s) { check(s, "configure_mcp", "main", ""); }
void BM_LocalServerAppCommand(benchmark::State& s) {
    check(s, "create_project_dir", "main", "http://127.0.0.1:43117/projects?id=7");
}
void BM_CloudPageOpenUrl(benchmark::State& s) {
    check(s, "plugin:opener|open_url", "sync-view", "https://" + std::string(qv::kCloudSiteHost) + "/en/login?x=1");
}
void BM_CloudPageRefused(benchmark::State& s) {
    check(s, "configure_mcp", "sync-view", "https://" + std::string(qv::kCloudAppHost) + "/w/1");
}
void BM_UnknownKeyRefused(benchmark::State& s) { check(s, "plugin:dialog|save", "main", ""); }

BENCHMARK(BM_StartPageAppCommand);
BENCHMARK(BM_LocalServerAppCommand);
BENCHMARK(BM_CloudPageOpenUrl);
BENCHMARK(BM_CloudPageRefused);
BENCHMARK(BM_UnknownKeyRefused);

}  // namespace
