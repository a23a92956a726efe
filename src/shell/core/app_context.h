// The application context: everything the shell needs to run the application,
// generated at build time from config/ and built once at start by
// build_app_context. Immutable once built.
#pragma once

#include "shell/acl/acl.h"
#include "shell/base/json.h"
#include "shell/url/url.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedAsset {
    std::string_view key;                  // "/index.html"
    std::span<const unsigned char> brotli;  // the content, Brotli-compressed
};

struct EmbeddedAssets {
    std::span<const EmbeddedAsset> assets;
    std::vector<std::string> global_csp_hashes;
    std::map<std::string, std::vector<std::string>> page_csp_hashes;
};

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;  // without "-" / "+"
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string csp;                 // one line, directives joined by "; "
    url::Url dev_url;
    std::string frontend_dist;
    std::vector<std::string> packaging_icons;
    Json plugins;                    // facility settings: {"deep-link": ..., "updater": ...}
    // Painted by every window and web view before the first frame, so that
    // the start shows no flash of another colour ("#RRGGBB").
    std::string window_background = "#5E1DD9";
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string description;
    std::string package_name;
    std::vector<std::string> authors;
};

// The shell's own page scheme and host, under which the embedded assets are served.
inline constexpr std::string_view kPageScheme = "qvapp";
inline constexpr std::string_view kPageHost = "localhost";

// Nonce placeholders that the shell replaces in served pages.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QV_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QV_SCRIPT_NONCE__";

struct AppContext {
    AppConfig config;
    PackageInfo package;
    EmbeddedAssets assets;
    std::span<const unsigned char> default_icon;  // 4,096 bytes: 32 x 32 RGBA, straight alpha, rows top down
    std::vector<acl::Manifest> manifests;
    acl::Resolved acl;
};

}  // namespace shell
