// The generated application context data against what the application must
// carry: policy, page, icon, settings, manifests and the resolved grant table.
#include "quorvale/app_context_data.h"
#include "quorvale/build_settings.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace gen = qv::generated;
using nlohmann::json;

namespace {

// Reads the file at rel below the source tree as raw bytes; a missing file yields an empty string
// rather than an error, which the icon checks rely on to flag absent files.
std::string read_source(const std::string& rel) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits s on every occurrence of sep and keeps empty pieces: "a; b" gives {"a","b"}, an empty s
// gives {""}, and a trailing separator leaves an empty last piece.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        // When no separator remains, the rest of s from start is taken whole.
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        // Skips the full separator so a multi-character one such as "; " leaves no stray space on
        // the next piece.
        start = at + sep.size();
    }
}

// Turns a bare host constant into the https origin form in which it appears in the policy.
std::string cloud(std::string_view host) { return "https://" + std::string(host); }

TEST(ContentSecurityPolicy, IsOneLineOfTheElevenDirectivesInOrder) {
    std::string_view csp = gen::kCsp;
    EXPECT_EQ(csp.find('\n'), std::string_view::npos);
    ASSERT_FALSE(csp.empty());
    // A trailing ';' would stay glued to the last source after splitting on "; " and break the
    // last row's comparison.
    EXPECT_NE(csp.back(), ';');

    const std::vector<std::vector<std::string>> expected = {
        {"default-src", "'self'", "http://127.0.0.1:*", "qvapp:", "ipc:", "asset:"},
        {"script-src", "'self'", "'unsafe-inline'", "http://127.0.0.1:*"},
        {"style-src", "'self'", "'unsafe-inline'", "http://127.0.0.1:*"},
        {"img-src", "'self'", "data:", "blob:", "http://127.0.0.1:*", "https:"},
        {"connect-src", "'self'", "http://127.0.0.1:*", cloud(qv::kCloudAppHost), cloud(qv::kCloudSiteHost)},
        {"font-src", "'self'", "data:"},
        {"frame-src", "'self'", "http://127.0.0.1:*", cloud(qv::kCloudAppHost),
         "https://*." + std::string(qv::kCloudFurtherDomain)},
        {"worker-src", "'self'", "blob:"},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"form-action", "'self'", "http://127.0.0.1:*", cloud(qv::kCloudAppHost)},
    };
    // Directives are split on "; " and then each on single spaces, so any doubled space or other
    // separator makes a row mismatch.
    std::vector<std::string> directives = split(csp, "; ");
    // Streaming csp shows the whole policy when the count is off, before the row-by-row checks
    // index into expected.
    ASSERT_EQ(directives.size(), 11u) << csp;
    std::set<std::string> with_loopback;
    for (size_t i = 0; i < directives.size(); ++i) {
        std::vector<std::string> parts = split(directives[i], " ");
        EXPECT_EQ(parts, expected[i]) << directives[i];
        // Records the name of each directive that admits the loopback origin, so the set below
        // cross-checks the rows from another angle.
        if (std::count(parts.begin(), parts.end(), "http://127.0.0.1:*")) with_loopback.insert(parts[0]);
    }
    // Seven of the eleven directives allow the loopback origin; font-src, worker-src, object-src
    // and base-uri must not.
    EXPECT_EQ(with_loopback, (std::set<std::string>{"default-src", "script-src", "style-src", "img-src", "connect-src",
                                                    "frame-src", "form-action"}));
}

TEST(Configuration, IdentityAndPackageInformation) {
    EXPECT_EQ(gen::kProductName, "Quorvale");
    EXPECT_EQ(gen::kVersion, "0.1.297");
    // The package version is tied to the application version, so the two can only move together.
    EXPECT_EQ(gen::kPackageVersion, gen::kVersion);
    EXPECT_EQ(gen::kIdentifier, "app.quorvale.desktop");
    EXPECT_EQ(gen::kDevUrl, "http://localhost:3000/");
    EXPECT_EQ(gen::kFrontendDist, "./frontend-stub");
    EXPECT_EQ(gen::kPackageName, "Quorvale");
    EXPECT_EQ(gen::kPackageDescription, "Quorvale Desktop \u2014 native shell around the Quorvale web app");
    EXPECT_EQ(gen::kPackagePackageName, "quorvale-desktop");
    // Only the shape of the single author entry is checked, a name followed by " <" and an address
    // ending in '>', not its value.
    ASSERT_EQ(gen::kPackageAuthors.size(), 1u);
    std::string_view author = gen::kPackageAuthors[0];
    EXPECT_EQ(author.back(), '>');
    EXPECT_NE(author.find(" <"), std::string_view::npos);
    EXPECT_NE(author.find('@'), std::string_view::npos);
}

TEST(Configuration, PackagingIconsInOrderAndPresent) {
    const std::vector<std::string> expected = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"};
    // Compared as a vector, so the order of the icons matters as well as their names.
    ASSERT_EQ(std::vector<std::string>(gen::kPackagingIcons.begin(), gen::kPackagingIcons.end()), expected);
    // An empty read means the icon file is missing or empty under config/.
    for (const std::string& icon : expected) EXPECT_FALSE(read_source("config/" + icon).empty()) << icon;
    // ICNS files begin with the four magic bytes "icns".
    EXPECT_EQ(read_source("config/icons/icon.icns").substr(0, 4), "icns");
    // An ICO header starts with a zero reserved word and the little-endian type 1.
    EXPECT_EQ(read_source("config/icons/icon.ico").substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(Configuration, FacilitySettings) {
    json plugins = json::parse(gen::kPluginsJson);
    EXPECT_EQ(plugins["deep-link"], json::parse(R"({"desktop": {"schemes": ["quorvale"]}})"));
    const json& up = plugins["updater"];
    // Exactly four keys, so an extra updater setting fails here even if the four checked below are
    // right.
    EXPECT_EQ(up.size(), 4u);
    EXPECT_EQ(up["active"], true);
    EXPECT_EQ(up["dialog"], false);
    EXPECT_EQ(up["endpoints"],
              json::array({"https://" + std::string(qv::kUpdateHost) + "/desktop-latest/latest.json"}));

    // A minisign public key file in standard Base64: two 56-character lines,
    // the second an Ed25519 key with its id.
    std::string pubkey = up["pubkey"];
    // 152 Base64 characters decode to exactly 114 bytes (152 / 4 * 3), the size of the two 56-byte
    // lines plus two line feeds.
    ASSERT_EQ(pubkey.size(), 152u);
    // libsodium must be initialised before its helpers are used; a negative result means it could
    // not start.
    ASSERT_EQ(sodium_init() >= 0, true);
    // The buffer is sized to the expected decoded length, so a longer key file makes decoding fail
    // rather than be truncated.
    std::string file(114, '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(),
                                pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(len, 114u);
    std::vector<std::string> lines = split(file, "\n");
    ASSERT_EQ(lines.size(), 3u);  // the file ends with a line feed
    EXPECT_EQ(lines[0].size(), 56u);
    EXPECT_EQ(lines[1].size(), 56u);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[0].rfind("untrusted comment: ", 0), 0u);
    // Larger than the 42 bytes expected, so len and not the buffer limit decides the check below.
    unsigned char key[64];
    ASSERT_EQ(sodium_base642bin(key, sizeof key, lines[1].data(), lines[1].size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    // A 56-character Base64 line decodes to 42 bytes: in the minisign format a two-byte algorithm
    // tag, an eight-byte key id and a 32-byte Ed25519 key.
    ASSERT_EQ(len, 42u);
    // The tag bytes "Ed" mark the Ed25519 algorithm.
    EXPECT_EQ(key[0], 'E');
    EXPECT_EQ(key[1], 'd');
}

// Decodes a Brotli stream in one call into a fixed 64 KiB buffer; output that does not fit, or a
// bad stream, returns the marker "<corrupt>" so comparisons fail instead of the test crashing.
std::string brotli_decompress(std::span<const unsigned char> data) {
    std::string out(64 * 1024, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(data.size(), data.data(), &size, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return "<corrupt>";
    // The decoder writes the real output length back into size, so the buffer is cut to it.
    out.resize(size);
    return out;
}

TEST(EmbeddedAssets, OnePageThatDecompressesToTheStartPage) {
    ASSERT_EQ(gen::kAssets.size(), 1u);
    EXPECT_EQ(gen::kAssets[0].key, "/index.html");
    std::string page = brotli_decompress(gen::kAssets[0].brotli);
    EXPECT_EQ(page, read_source("config/frontend-stub/index.html"));
    // The stored stream must be smaller than the page it decodes to.
    EXPECT_LT(gen::kAssets[0].brotli.size(), page.size());
    // No global hashes, and the one page entry exists with an empty hash list.
    EXPECT_TRUE(gen::kGlobalCspHashes.empty());
    ASSERT_EQ(gen::kPageCspHashes.size(), 1u);
    EXPECT_EQ(gen::kPageCspHashes[0].key, "/index.html");
    EXPECT_TRUE(gen::kPageCspHashes[0].hashes.empty());
}

TEST(EmbeddedAssets, StartPageContent) {
    std::string page = brotli_decompress(gen::kAssets[0].brotli);
    // Position of the first match anywhere in the page, or npos.
    auto at = [&](std::string_view s) { return page.find(s); };
    // Document order: doctype, html lang, head (charset, title, style), body.
    std::vector<std::string> order = {"<!doctype html>",
                                      "<html lang=\"en\">",
                                      "<meta charset=\"utf-8\"",
                                      "<title>Quorvale</title>",
                                      "<style nonce=\"__QV_STYLE_NONCE__\">",
                                      ":root { color-scheme: dark; }",
                                      "html, body { margin: 0; padding: 0; height: 100%; }",
                                      "body {",
                                      "background: #5E1DD9;",
                                      "margin: 0;",
                                      "</style>",
                                      "<body>",
                                      "</body>",
                                      "</html>"};
    // Each piece is searched only after the end of the previous match, so a piece that is present
    // but earlier than its predecessor fails as out of order.
    size_t last = 0;
    for (const std::string& piece : order) {
        size_t pos = page.find(piece, last);
        ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << piece;
        last = pos + piece.size();
    }
    // The doctype must be the very first bytes, not merely the first of the ordered pieces.
    EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
    // None of these markers may appear, so the page loads no script, stylesheet, image, font or
    // other resource.
    for (const char* forbidden : {"<script", "<link", "<img", "@font-face", "url(", "@import", "src="})
        EXPECT_EQ(at(forbidden), std::string::npos) << forbidden;
    // Exactly three opening braces means exactly three style rules, matching :root, html/body and
    // body above.
    EXPECT_EQ(std::count(page.begin(), page.end(), '{'), 3) << "three rules";
    // Splitting on "<style" gives two pieces only when the tag occurs exactly once.
    EXPECT_EQ(split(page, "<style").size(), 2u) << "one style element";

    // The body holds at most a comment: no element and no text.
    size_t body = at("<body>") + 6, end = at("</body>");
    std::string inside = page.substr(body, end - body);
    // Removes the first comment so its text does not count as body content.
    if (size_t c = inside.find("<!--"); c != std::string::npos) inside.erase(c, inside.find("-->") + 3 - c);
    // Anything left other than spaces, line feeds or tabs is an element or text inside the body.
    EXPECT_EQ(inside.find_first_not_of(" \n\t"), std::string::npos) << inside;
}

TEST(DefaultIcon, StraightAlphaPictureOnATransparentGround) {
    // 4096 bytes is a 32 x 32 picture of four bytes (RGBA) per pixel.
    ASSERT_EQ(gen::kDefaultIcon.size(), 4096u);
    // Pointer to the RGBA bytes of pixel (x, y), row-major: (31, 0) starts at byte 124 and (0, 1)
    // at byte 128.
    auto px = [](int x, int y) { return &gen::kDefaultIcon[static_cast<size_t>((y * 32 + x) * 4)]; };
    // Every corner has alpha 0, the transparent ground.
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
    // Straight alpha: a fully opaque pixel carries the mark's colour unscaled,
    // and half-covered edge pixels keep it too instead of darkening.
    int opaque = 0, partial_true_colour = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const unsigned char* p = px(x, y);
            // Within 2 of each channel of the colour also used as the start page background.
            bool violet = std::abs(p[0] - 0x5E) <= 2 && std::abs(p[1] - 0x1D) <= 2 && std::abs(p[2] - 0xD9) <= 2;
            if (p[3] == 255) {
                ++opaque;
                EXPECT_TRUE(violet) << x << "," << y;
            } else if (p[3] > 0 && p[3] < 128 && violet) {
                ++partial_true_colour;
            }
        }
    // More than 50 opaque pixels, so the mark is more than a speck.
    EXPECT_GT(opaque, 50);
    EXPECT_GT(partial_true_colour, 0);
}

// ---- manifests ----

const gen::ManifestData* manifest(std::string_view key) {
    // Linear search by key; returns nullptr when no manifest has that key.
    for (const auto& m : gen::kManifests)
        if (m.key == key) return &m;
    return nullptr;
}

TEST(Manifests, CountsOfPermissionsAndDefaultSets) {
    struct Row {
        std::string key;
        size_t permissions;
        // Empty when the manifest has no default set, as for the application's own manifest.
        std::optional<size_t> defaults;
    };
    const std::vector<Row> rows = {
        {"core", 0, 9},          {"core:app", 30, 8},   {"core:event", 8, 4},    {"core:image", 10, 5},
        {"core:menu", 44, 22},   {"core:path", 16, 8},  {"core:resources", 2, 1}, {"core:tray", 24, 12},
        {"core:webview", 36, 4}, {"core:window", 156, 28}, {"deep-link", 8, 1},  {"dialog", 10, 3},
        {"opener", 7, 3},        {"updater", 8, 4},     {"__app__", 18, std::nullopt},
    };
    // Equal count plus every row found means there are no manifests beyond these fifteen.
    EXPECT_EQ(gen::kManifests.size(), rows.size());
    for (const Row& r : rows) {
        const gen::ManifestData* m = manifest(r.key);
        ASSERT_NE(m, nullptr) << r.key;
        EXPECT_EQ(m->permissions.size(), r.permissions) << r.key;
        EXPECT_EQ(m->has_default, r.defaults.has_value()) << r.key;
        if (r.defaults) {
            EXPECT_EQ(m->default_set.size(), *r.defaults) << r.key;
        }
        for (const auto& p : m->permissions) {
            // Every permission names one command, except the URL scope of the opener.
            size_t named = p.commands_allow.size() + p.commands_deny.size();
            // Each permission allows or denies exactly one command; allow-default-urls names none
            // and only carries a URL scope.
            EXPECT_EQ(named, p.identifier == "allow-default-urls" ? 0u : 1u) << r.key << ":" << p.identifier;
        }
    }
    // The core default set is the nine core:*:default sets in this order.
    std::vector<std::string> core(manifest("core")->default_set.begin(), manifest("core")->default_set.end());
    EXPECT_EQ(core, (std::vector<std::string>{"core:app:default", "core:event:default", "core:image:default",
                                              "core:menu:default", "core:path:default", "core:resources:default",
                                              "core:tray:default", "core:webview:default", "core:window:default"}));
}

// Linear search for id within the manifest with that key; nullptr when the id is absent.
const gen::PermissionData* permission(std::string_view key, std::string_view id) {
    for (const auto& p : manifest(key)->permissions)
        if (p.identifier == id) return &p;
    return nullptr;
}

TEST(Manifests, PluginSpecialCases) {
    for (const char* id : {"allow-ask", "allow-confirm"}) {
        const auto* p = permission("dialog", id);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->commands_allow.size(), 1u);
        // Both dialog permissions grant the same "message" command.
        EXPECT_EQ(p->commands_allow[0], "message");
    }
    std::vector<std::string> dialog_default(manifest("dialog")->default_set.begin(), manifest("dialog")->default_set.end());
    EXPECT_EQ(dialog_default, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
    std::vector<std::string> opener_default(manifest("opener")->default_set.begin(), manifest("opener")->default_set.end());
    EXPECT_EQ(opener_default, (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    const auto* urls = permission("opener", "allow-default-urls");
    ASSERT_NE(urls, nullptr);
    // Parsed and compared as JSON, so spacing and key order in the stored scope text do not
    // matter.
    EXPECT_EQ(json::parse(urls->scope_allow),
              json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
    EXPECT_TRUE(urls->scope_deny.empty());
    std::vector<std::string> dl(manifest("deep-link")->default_set.begin(), manifest("deep-link")->default_set.end());
    EXPECT_EQ(dl, (std::vector<std::string>{"allow-get-current"}));
}

TEST(Manifests, ApplicationPermissionSetFromTheCommandNames) {
    const std::vector<std::string> commands = {"check_and_apply_update", "clear_signin_token", "configure_mcp",
                                               "create_project_dir",     "get_signin_token",   "open_cloud_window",
                                               "open_folder",            "set_active_project", "sign_in_open_browser"};
    for (const std::string& c : commands) {
        std::string dashed = c;
        // Command names use underscores and permission ids dashes: open_folder becomes
        // allow-open-folder and deny-open-folder.
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        const auto* allow = permission("__app__", "allow-" + dashed);
        const auto* deny = permission("__app__", "deny-" + dashed);
        ASSERT_NE(allow, nullptr) << c;
        ASSERT_NE(deny, nullptr) << c;
        // The allow permission allows only its own command and denies nothing; the deny permission
        // is the mirror image.
        ASSERT_EQ(allow->commands_allow.size(), 1u);
        EXPECT_EQ(allow->commands_allow[0], c);
        EXPECT_TRUE(allow->commands_deny.empty());
        ASSERT_EQ(deny->commands_deny.size(), 1u);
        EXPECT_EQ(deny->commands_deny[0], c);
        EXPECT_TRUE(deny->commands_allow.empty());
    }
}

// ---- the resolved grant table ----

std::vector<std::string> keys(const std::string& prefix, const std::vector<std::string>& names) {
    // Prefixes each name: keys("plugin:dialog|", {"open"}) gives {"plugin:dialog|open"}.
    std::vector<std::string> out;
    for (const std::string& n : names) out.push_back(prefix + n);
    return out;
}

// The full set of command keys the grant table must hold: the bare application commands and, for
// each plugin, "plugin:<name>|<command>".
std::set<std::string> expected_keys() {
    std::vector<std::vector<std::string>> groups = {
        keys("", {"check_and_apply_update", "clear_signin_token", "configure_mcp", "create_project_dir",
                  "get_signin_token", "open_cloud_window", "open_folder", "set_active_project", "sign_in_open_browser"}),
        keys("plugin:app|", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                             "supports_multiple_windows", "version", "shell_version"}),
        keys("plugin:deep-link|", {"get_current"}),
        keys("plugin:dialog|", {"open"}),
        keys("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
        keys("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
        keys("plugin:menu|", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                              "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                              "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                              "set_checked", "set_enabled", "set_icon", "set_text", "text"}),
        keys("plugin:opener|", {"open_url", "reveal_item_in_dir"}),
        keys("plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                              "resolve_directory"}),
        keys("plugin:resources|", {"close"}),
        keys("plugin:tray|", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
        keys("plugin:updater|", {"check", "download", "download_and_install", "install"}),
        keys("plugin:webview|", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}),
        keys("plugin:window|",
             {"activity_name",     "available_monitors", "current_monitor", "cursor_position",
              "get_all_windows",   "inner_position",     "inner_size",      "internal_toggle_maximize",
              "is_always_on_top",  "is_closable",        "is_decorated",    "is_enabled",
              "is_focused",        "is_fullscreen",      "is_maximizable",  "is_maximized",
              "is_minimizable",    "is_minimized",       "is_resizable",    "is_visible",
              "monitor_from_point", "outer_position",    "outer_size",      "primary_monitor",
              "scale_factor",      "scene_identifier",   "start_dragging",  "theme",
              "title"}),
    };
    // A set drops repeats, so the size assertion in the test also catches a name listed twice.
    std::set<std::string> out;
    for (const auto& g : groups) out.insert(g.begin(), g.end());
    return out;
}

// A comparable copy of one grant entry: local origin or URL pattern, and the windows it applies
// to.
struct EntryView {
    bool local;
    std::string pattern;
    std::vector<std::string> windows;
    bool operator==(const EntryView&) const = default;
};

// Lets gtest print entries on failure; a local entry prints as "local" in place of its empty
// pattern.
std::ostream& operator<<(std::ostream& o, const EntryView& e) {
    o << (e.local ? "local" : e.pattern) << " [";
    for (const auto& w : e.windows) o << w << " ";
    return o << "]";
}

TEST(GrantTable, TheHundredAndTenCommandsWithTheirEntries) {
    std::set<std::string> expected = expected_keys();
    // 9 application commands plus 101 plugin commands make 110.
    ASSERT_EQ(expected.size(), 110u);
    std::set<std::string> actual;
    for (const auto& g : gen::kAllowed) actual.insert(std::string(g.key));
    EXPECT_EQ(actual, expected);

    // Patterns match any path on the cloud app and site hosts.
    const std::string app = "https://" + std::string(qv::kCloudAppHost) + "/*";
    const std::string site = "https://" + std::string(qv::kCloudSiteHost) + "/*";
    // Every command is granted to the main window from the local origin and from the loopback
    // pattern.
    const std::vector<EntryView> local_app = {{true, "", {"main"}}, {false, "http://127.0.0.1:*", {"main"}}};
    std::vector<EntryView> five = {{true, "", {"main", "sync-view"}},
                                   {false, app, {"main", "sync-view"}},
                                   {false, site, {"main", "sync-view"}}};
    // The five entries for cloud-reachable commands: the three cloud-origin entries first, then
    // the two local ones, in this order since vectors compare element by element.
    five.insert(five.end(), local_app.begin(), local_app.end());
    const std::set<std::string> cloud_three = {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                                               "plugin:window|start_dragging"};
    for (const auto& g : gen::kAllowed) {
        std::vector<EntryView> entries;
        for (const auto& e : g.entries) {
            // No entry is limited to particular webviews.
            EXPECT_TRUE(e.webviews.empty()) << g.key;
            entries.push_back({e.local, std::string(e.url_pattern), {e.windows.begin(), e.windows.end()}});
        }
        // Only the three commands in cloud_three get the five entries; every other command gets
        // exactly the two local ones.
        EXPECT_EQ(entries, cloud_three.count(std::string(g.key)) ? five : local_app) << g.key;
    }
    EXPECT_TRUE(gen::kDenied.empty());
    EXPECT_TRUE(gen::kAppCommandsChecked);
}

TEST(GrantTable, OnlyTheOpenerHasAGlobalScope) {
    ASSERT_EQ(gen::kGlobalScopes.size(), 1u);
    EXPECT_EQ(gen::kGlobalScopes[0].manifest_key, "opener");
    // The opener's scope allow list is its four URL patterns twice over, with the repeat kept
    // rather than merged.
    json four = json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    json eight = four;
    eight.insert(eight.end(), four.begin(), four.end());
    EXPECT_EQ(json::parse(gen::kGlobalScopes[0].allow), eight);
    EXPECT_EQ(json::parse(gen::kGlobalScopes[0].deny), json::array());
}

}  // namespace
