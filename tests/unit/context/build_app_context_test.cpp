// build_app_context: the generated data turned into the shell's context.
#include "main/build_app_context.h"
#include "main/embedded_assets.h"
#include "quorvale/build_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace qv::app;

namespace {

// Builds the context from the embedded assets and checks values from each source: the
// configuration, the package version parsed from the configured version text, the embedded page
// table, the plugin manifests and the compiled access control list.
TEST(BuildAppContext, AssemblesTheWholeContext) {
    auto ctx = build_app_context(embedded_assets());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    const shell::AppContext& c = *ctx;

    EXPECT_EQ(c.config.product_name, "Quorvale");
    EXPECT_EQ(c.config.identifier, "app.quorvale.desktop");
    EXPECT_EQ(c.config.dev_url.href(), "http://localhost:3000/");
    EXPECT_EQ(c.config.dev_url.port(), std::optional<uint16_t>(3000));
    EXPECT_EQ(c.config.packaging_icons.front(), "icons/32x32.png");
    EXPECT_EQ(c.config.plugins["deep-link"]["desktop"]["schemes"], shell::Json::array({"quorvale"}));
    EXPECT_EQ(c.config.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);

    // The version the application reports is the configured text, parsed.
    EXPECT_EQ(c.config.version, "0.1.297");
    EXPECT_EQ(c.package.version.major, 0u);
    EXPECT_EQ(c.package.version.minor, 1u);
    EXPECT_EQ(c.package.version.patch, 297u);
    EXPECT_EQ(c.package.version.pre, "");
    EXPECT_EQ(c.package.version.build, "");
    // Rebuilding major.minor.patch from the parsed parts must reproduce the configured text, so
    // parsing neither lost nor reinterpreted any part.
    EXPECT_EQ(std::to_string(c.package.version.major) + "." + std::to_string(c.package.version.minor) + "." +
                  std::to_string(c.package.version.patch),
              c.config.version);
    EXPECT_EQ(c.package.description, "Quorvale Desktop \u2014 native shell around the Quorvale web app");

    ASSERT_EQ(c.assets.assets.size(), 1u);
    EXPECT_EQ(c.assets.assets[0].key, "/index.html");
    EXPECT_EQ(c.assets.page_csp_hashes.at("/index.html"), std::vector<std::string>{});
    EXPECT_EQ(c.default_icon.size(), 4096u);

    EXPECT_EQ(c.manifests.size(), 15u);
    EXPECT_EQ(c.acl.allowed.size(), 110u);
    EXPECT_TRUE(c.acl.denied.empty());
    EXPECT_TRUE(c.acl.command_scopes.empty());
    EXPECT_TRUE(c.acl.app_commands_checked);
    ASSERT_EQ(c.acl.global_scopes.count("opener"), 1u);
    EXPECT_EQ(c.acl.global_scopes.at("opener").allow.size(), 8u);

    // Every remote entry carries its compiled pattern and its text.
    for (const auto& [key, entries] : c.acl.allowed)
        for (const auto& e : entries) {
            // An entry has a compiled URL pattern and its source text exactly when it is not
            // local; local entries have neither, and no entry refers to a scope.
            EXPECT_EQ(e.url_pattern.has_value(), !e.local) << key;
            EXPECT_EQ(e.url_pattern_text.empty(), e.local) << key;
            EXPECT_FALSE(e.scope_ref.has_value()) << key;
        }

    // Looks up the dialog manifest by key to check that its default set and the allow-ask
    // permission's command list came through.
    const auto& dialog = *std::find_if(c.manifests.begin(), c.manifests.end(),
                                       [](const auto& m) { return m.key == "dialog"; });
    ASSERT_TRUE(dialog.default_set.has_value());
    EXPECT_EQ(dialog.default_set->identifier, "default");
    EXPECT_EQ(dialog.permissions.at("allow-ask").commands_allow, std::vector<std::string>{"message"});
}

TEST(BuildAppContext, EmbeddedAssetsTableIsStable) {
    const shell::EmbeddedAssets& a = embedded_assets();
    // Two calls return the same object by address, so every caller shares one table.
    EXPECT_EQ(&a, &embedded_assets());
    ASSERT_EQ(a.assets.size(), 1u);
    // The single asset carries non-empty brotli data.
    EXPECT_FALSE(a.assets[0].brotli.empty());
    EXPECT_TRUE(a.global_csp_hashes.empty());
}

TEST(ParseSemver, AcceptsTheStandardFormsAndRefusesTheRest) {
    struct Ok {
        const char* text;
        uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };
    // Valid cases cover a plain version, a pre-release, build metadata alone, and both together;
    // in the last, the first hyphen starts the pre-release, so rc-1 stays whole, and + starts the
    // build.
    for (const Ok& c : {Ok{"0.1.297", 0, 1, 297, "", ""}, Ok{"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
                        Ok{"2.3.4+build.7", 2, 3, 4, "", "build.7"}, Ok{"10.20.30-rc-1+001", 10, 20, 30, "rc-1", "001"}}) {
        auto v = parse_semver(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(v->major, c.major) << c.text;
        EXPECT_EQ(v->minor, c.minor) << c.text;
        EXPECT_EQ(v->patch, c.patch) << c.text;
        EXPECT_EQ(v->pre, c.pre) << c.text;
        EXPECT_EQ(v->build, c.build) << c.text;
    }
    // Refused forms include too few or too many parts, leading zeros in a numeric part or a
    // numeric pre-release identifier, an empty pre-release or build, an empty identifier between
    // dots, a leading v, a trailing space, a sign, and a number too large for uint64.
    for (const char* bad : {"", "0.1", "0.1.297.1", "01.1.1", "0.01.1", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                            "v1.2.3", "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"}) {
        auto v = parse_semver(bad);
        EXPECT_FALSE(v.ok()) << bad;
        if (!v.ok()) {
            // Every refusal uses one message: the prefix invalid version followed by the input as
            // given.
            EXPECT_EQ(v.error(), std::string("invalid version ") + bad);
        }
    }
}

}  // namespace
