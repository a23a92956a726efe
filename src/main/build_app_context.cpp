/*
 * Turns the generated constant tables into the shell's AppContext at start-up: configuration,
 * package information, permission manifests, the resolved access-control grants and the embedded
 * assets. build_app_context checks the development URL and the version first, parses the plugin
 * settings, then builds the manifests and the resolved grants. It returns the first failure's text
 * and otherwise one complete context. Scope lists are stored as JSON text and parsed here, while
 * remote grant URL patterns are compiled through a PatternCache shared by the allowed and denied
 * tables.
 */
#include "main/build_app_context.h"

#include "main/embedded_assets.h"
#include "quorvale/app_context_data.h"
#include "shell/acl/remote_pattern.h"

#include <charconv>
#include <map>
#include <string>
#include <vector>

namespace qv::app {

namespace gen = qv::generated;

namespace {

std::vector<std::string> to_strings(std::span<const std::string_view> v) { return {v.begin(), v.end()}; }

// Parse exceptions become error texts prefixed with `what` (a permission identifier or a manifest
// key), so the faulty entry is named; valid JSON that is not an array is rejected too, for example
// "{}" gives "<what>: not a list".
shell::Result<std::vector<shell::Json>> parse_json_list(std::string_view text, std::string_view what) {
    try {
        shell::Json j = shell::Json::parse(text);
        if (!j.is_array()) return shell::err(std::string(what) + ": not a list");
        return std::vector<shell::Json>(j.begin(), j.end());
    } catch (const shell::Json::exception& e) {
        return shell::err(std::string(what) + ": " + e.what());
    }
}

shell::Result<std::vector<shell::acl::Manifest>> build_manifests() {
    std::vector<shell::acl::Manifest> out;
    for (const gen::ManifestData& m : gen::kManifests) {
        shell::acl::Manifest manifest;
        manifest.key = m.key;
        for (const gen::PermissionData& p : m.permissions) {
            shell::acl::Permission perm;
            perm.identifier = p.identifier;
            perm.commands_allow = to_strings(p.commands_allow);
            perm.commands_deny = to_strings(p.commands_deny);
            // An empty text means no scope list; it is not parsed, and the field keeps its
            // default.
            if (!p.scope_allow.empty()) {
                auto l = parse_json_list(p.scope_allow, p.identifier);
                if (!l) return shell::err(l.error());
                perm.scope_allow = std::move(*l);
            }
            if (!p.scope_deny.empty()) {
                auto l = parse_json_list(p.scope_deny, p.identifier);
                if (!l) return shell::err(l.error());
                perm.scope_deny = std::move(*l);
            }
            manifest.permissions.emplace(perm.identifier, std::move(perm));
        }
        // The default set is always named "default" and exists only when the generated manifest
        // has one.
        if (m.has_default) manifest.default_set = shell::acl::PermissionSet{"default", to_strings(m.default_set)};
        out.push_back(std::move(manifest));
    }
    return out;
}

// Each distinct pattern text is compiled once; the compiled form is shared.
class PatternCache {
public:
    // A hit returns a copy of the compiled pattern; a failed compile is not cached, and its error
    // goes straight back to the caller.
    shell::Result<shell::url::UrlPattern> get(std::string_view text) {
        if (auto it = cache_.find(text); it != cache_.end()) return it->second;
        auto p = shell::acl::compile_remote_pattern(text);
        if (!p) return p;
        cache_.emplace(std::string(text), *p);
        return p;
    }

private:
    // std::less<> lets find take the string_view directly, with no temporary std::string per
    // lookup.
    std::map<std::string, shell::url::UrlPattern, std::less<>> cache_;
};

// Each window or webview label is kept as a WildcardPattern built from its text.
std::vector<shell::url::WildcardPattern> labels(std::span<const std::string_view> v) {
    std::vector<shell::url::WildcardPattern> out;
    for (std::string_view s : v) out.emplace_back(std::string(s));
    return out;
}

shell::Result<std::map<std::string, std::vector<shell::acl::GrantEntry>, std::less<>>> build_grants(
    std::span<const gen::CommandGrants> table, PatternCache& patterns) {
    std::map<std::string, std::vector<shell::acl::GrantEntry>, std::less<>> out;
    for (const gen::CommandGrants& g : table) {
        std::vector<shell::acl::GrantEntry> entries;
        for (const gen::GrantEntryData& d : g.entries) {
            shell::acl::GrantEntry e;
            e.local = d.local;
            // Local grants carry no URL pattern; only remote ones are compiled, and the first
            // pattern that fails ends the whole build with its error.
            if (!d.local) {
                auto p = patterns.get(d.url_pattern);
                if (!p) return shell::err(p.error());
                e.url_pattern_text = d.url_pattern;
                e.url_pattern = std::move(*p);
            }
            e.windows = labels(d.windows);
            e.webviews = labels(d.webviews);
            entries.push_back(std::move(e));
        }
        out.emplace(std::string(g.key), std::move(entries));
    }
    return out;
}

shell::Result<shell::acl::Resolved> build_resolved() {
    shell::acl::Resolved r;
    PatternCache patterns;
    // Both tables share one cache, so a pattern text that appears in both the allowed and the
    // denied grants is compiled only once.
    auto allowed = build_grants(gen::kAllowed, patterns);
    if (!allowed) return shell::err(allowed.error());
    auto denied = build_grants(gen::kDenied, patterns);
    if (!denied) return shell::err(denied.error());
    r.allowed = std::move(*allowed);
    r.denied = std::move(*denied);
    // Unlike the permission scopes above, both texts are always parsed here, so each must be a
    // JSON list for the build to succeed.
    for (const gen::ScopeData& s : gen::kGlobalScopes) {
        auto allow = parse_json_list(s.allow, s.manifest_key);
        if (!allow) return shell::err(allow.error());
        auto deny = parse_json_list(s.deny, s.manifest_key);
        if (!deny) return shell::err(deny.error());
        r.global_scopes.emplace(std::string(s.manifest_key), shell::acl::Scope{std::move(*allow), std::move(*deny)});
    }
    r.app_commands_checked = gen::kAppCommandsChecked;
    return r;
}

bool parse_number(std::string_view s, uint64_t& out) {
    // Rejects empty text and leading zeros: "0" passes but "01" fails; from_chars then rejects
    // signs and overflow, and the end check rejects trailing characters, as in "1x".
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones in the
// pre-release part without leading zeros.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    // For example "rc.1" passes and "rc..1" fails on its empty identifier; "01" fails only under
    // the numeric rule, and "0a" passes because it is not all digits.
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool digits = true;
        for (char c : id) {
            // Only ASCII letters, digits and the hyphen are allowed.
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') digits = false;
        }
        if (numeric_rule && digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

// The build metadata is split off at the first '+', then the pre-release at the first '-' of what
// remains, then three dot-separated numbers. For example, "1.2.3-rc.1+b5" gives build "b5", pre
// "rc.1" and 1, 2, 3, while "1.2" fails for lack of a second dot.
shell::Result<shell::SemVer> parse_semver(std::string_view text) {
    auto bad = [&] { return shell::err("invalid version " + std::string(text)); };
    shell::SemVer v;
    std::string_view rest = text;
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(plus + 1), false)) return bad();
        v.build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
    }
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        if (!valid_identifiers(rest.substr(dash + 1), true)) return bad();
        v.pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
    }
    size_t d1 = rest.find('.');
    if (d1 == std::string_view::npos) return bad();
    size_t d2 = rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return bad();
    if (!parse_number(rest.substr(0, d1), v.major) || !parse_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(rest.substr(d2 + 1), v.patch))
        return bad();
    return v;
}

#ifdef QV_TEST_VERSION
// A test build that reports another version (configuration and package
// alike), so that an update test has a real newer build to release.
constexpr std::string_view kVersionText = QV_TEST_VERSION;
#else
constexpr std::string_view kVersionText = gen::kVersion;
// The build fails to compile unless the configuration version and the package version are the same
// text, so the one parsed version can serve both.
static_assert(gen::kVersion == gen::kPackageVersion);
#endif

// The cheap checks run first, and each step returns as soon as it fails, before any later table is
// built.
shell::Result<shell::AppContext> build_app_context(const shell::EmbeddedAssets& assets) {
    auto dev_url = shell::url::Url::parse(gen::kDevUrl);
    if (!dev_url) return shell::err("development URL " + std::string(gen::kDevUrl) + ": " + dev_url.error());
    auto version = parse_semver(kVersionText);
    if (!version) return shell::err(version.error());

    shell::Json plugins;
    try {
        // A plugin settings text that does not parse is reported under "facility settings" rather
        // than thrown.
        plugins = shell::Json::parse(gen::kPluginsJson);
    } catch (const shell::Json::exception& e) {
        return shell::err(std::string("facility settings: ") + e.what());
    }

    auto manifests = build_manifests();
    if (!manifests) return shell::err(manifests.error());
    auto resolved = build_resolved();
    if (!resolved) return shell::err(resolved.error());

    shell::AppConfig config{
        .product_name = std::string(gen::kProductName),
        .version = std::string(kVersionText),
        .identifier = std::string(gen::kIdentifier),
        .csp = std::string(gen::kCsp),
        .dev_url = std::move(*dev_url),
        .frontend_dist = std::string(gen::kFrontendDist),
        .packaging_icons = to_strings(gen::kPackagingIcons),
        .plugins = std::move(plugins),
    };
    shell::PackageInfo package{
        .name = std::string(gen::kPackageName),
        .version = std::move(*version),
        .description = std::string(gen::kPackageDescription),
        .package_name = std::string(gen::kPackagePackageName),
        .authors = to_strings(gen::kPackageAuthors),
    };
    return shell::AppContext{
        .config = std::move(config),
        .package = std::move(package),
        .assets = assets,
        .default_icon = std::span<const unsigned char>(gen::kDefaultIcon),
        .manifests = std::move(*manifests),
        .acl = std::move(*resolved),
    };
}

// The table lives here rather than in the generated file so that the
// generated data stays free of shell types.
const shell::EmbeddedAssets& embedded_assets() {
    // Function-local statics are initialized once, on the first call, even when several threads
    // call at the same time; every later call returns the same table.
    static const shell::EmbeddedAssets table = [] {
        // The entry list lives in a static of its own, so it outlives the call that fills the
        // table.
        static const std::vector<shell::EmbeddedAsset> entries = [] {
            std::vector<shell::EmbeddedAsset> v;
            for (const gen::AssetData& a : gen::kAssets) v.push_back({a.key, a.brotli});
            return v;
        }();
        shell::EmbeddedAssets t;
        t.assets = entries;
        t.global_csp_hashes = to_strings(gen::kGlobalCspHashes);
        // Each page's hash list is stored under that page's key.
        for (const gen::PageHashes& p : gen::kPageCspHashes) t.page_csp_hashes.emplace(p.key, to_strings(p.hashes));
        return t;
    }();
    return table;
}

}  // namespace qv::app
