/*
 * Sets where the test host's cloud API calls go: a loopback https origin taken from the
 * environment, otherwise a closed loopback port, plus an optional extra trusted CA for its HTTP
 * client.
 */
#include "cloud_hooks.h"

#include "cloud/cloud_api.h"
#include "shell/http/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::app {

namespace {

// Port 9 (discard) on loopback: nothing listens there in a test.
constexpr const char* kClosedLoopbackOrigin = "https://127.0.0.1:9";

bool is_loopback_https(const std::string& origin) {
    for (const char* prefix : {"https://127.0.0.1:", "https://localhost:", "https://[::1]:"})
        if (origin.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

void apply_cloud_test_hooks() {
    const char* origin = std::getenv("QV_TEST_CLOUD_ORIGIN");
    std::string chosen = origin ? origin : "";
    // An unset or empty variable falls back quietly; only a non-empty, non-loopback value is
    // reported.
    if (!is_loopback_https(chosen)) {
        if (!chosen.empty()) std::fprintf(stderr, "[test-host] cloud origin is not loopback; using a closed port\n");
        chosen = kClosedLoopbackOrigin;
    }
    cloud::use_api_origin_for_tests(chosen);
    if (const char* ca = std::getenv("QV_TEST_CLOUD_CA"); ca && *ca) shell::http::trust_extra_ca_for_tests(ca);
    std::fprintf(stderr, "[test-host] cloud API at %s\n", chosen.c_str());
}

}  // namespace qv::app
