/*
 * Checks check_cloud_url, which accepts only https URLs on the allowed cloud hosts and returns
 * them normalised. Anything else is refused with a fixed text, or with the URL parser's message
 * for text that does not parse as a URL.
 */
#include "projects/cloud_window.h"

#include "quorvale/build_settings.h"

#include <gtest/gtest.h>

using namespace qv::projects;

namespace {

TEST(CloudUrl, OnlyHttpsOnTheTwoCloudHosts) {
    // Built from the build setting, so the expected refusal follows the configured host.
    const std::string host_refusal = "only " + std::string(qv::kCloudSiteHost) + " URLs are allowed";
    struct Case {
        const char* url;
        const char* want_href;  // null: refused with `error`
        std::string error;
    } cases[] = {
        {"https://quorvale.example/en/login", "https://quorvale.example/en/login", ""},
        {"https://app.quorvale.example", "https://app.quorvale.example/", ""},
        {"HTTPS://APP.Quorvale.EXAMPLE/x?y#z", "https://app.quorvale.example/x?y#z", ""},
        {"https://quorvale.example:8443/", "https://quorvale.example:8443/", ""},
        {"https://user:pw@app.quorvale.example/", "https://user:pw@app.quorvale.example/", ""},
        {"http://quorvale.example/", nullptr, "only https URLs are allowed"},
        {"wss://quorvale.example/", nullptr, "only https URLs are allowed"},
        {"https://example.com/", nullptr, host_refusal},
        {"https://www.quorvale.example/", nullptr, host_refusal},
        {"https://quorvale.example.evil.test/", nullptr, host_refusal},
        {"https://93.184.216.34/", nullptr, host_refusal},
        {"https://[::1]/", nullptr, host_refusal},
    };
    // Accepted URLs come back with scheme and host lower-cased and an empty path as "/", keeping
    // port, user info, query and fragment. The scheme is checked before the host, so http on an
    // allowed host gets the https message; other subdomains, suffix tricks and IP literals get the
    // host refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = qv::projects::check_cloud_url(c.url);
        if (c.want_href) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->href(), c.want_href);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(CloudUrl, UnparsableUrlsCarryTheParserText) {
    // A missing scheme, empty text, no host and a port above 65535 all fail to parse; the message
    // must carry text after the prefix.
    for (const char* url : {"quorvale.example/x", "", "https://", "https://quorvale.example:99999/"}) {
        auto r = qv::projects::check_cloud_url(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().rfind("invalid url: ", 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), std::string("invalid url: ").size()) << url;
    }
}

}  // namespace
