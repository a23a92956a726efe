// Build-time generator of the application context.
//
// Reads config/ (the application configuration, the capability files, the
// front-end folder and the window icon), config/build-settings.json and the
// shell's permission manifests, checks them, resolves the capabilities into
// the grant table, and writes app_context_data.{h,cpp}: plain constexpr data
// that build_app_context turns into the shell's AppContext at start.
//
// Usage: gen_context --config-dir DIR --manifests-dir DIR --out-dir DIR
// Any fault in the inputs fails the build with one line naming it.

#include "shell/core/app_context.h"
#include "shell/update/minisign_key.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Every fault is one of these; main reports it and fails.
struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& text) { throw Fault(text); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("read " + p.string() + ": cannot open");
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.good() && !in.eof()) fail("read " + p.string() + ": read error");
    return s.str();
}

Json read_json(const fs::path& p) {
    try {
        return Json::parse(read_file(p));
    } catch (const Json::exception& e) {
        fail("parse " + p.string() + ": " + e.what());
    }
}

void write_file(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) fail("write " + tmp.string() + ": write error");
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) fail("rename " + tmp.string() + " → " + p.string() + ": " + ec.message());
}

// ---- reading typed members --------------------------------------------------

const Json& member(const Json& obj, const std::string& key, const std::string& where) {
    if (!obj.is_object()) fail(where + ": expected an object");
    auto it = obj.find(key);
    if (it == obj.end()) fail(where + ": missing \"" + key + "\"");
    return *it;
}

std::string text(const Json& obj, const std::string& key, const std::string& where) {
    const Json& v = member(obj, key, where);
    if (!v.is_string()) fail(where + ": \"" + key + "\" must be a string");
    return v.get<std::string>();
}

std::vector<std::string> texts(const Json& v, const std::string& where) {
    if (!v.is_array()) fail(where + ": expected a list of strings");
    std::vector<std::string> out;
    for (const Json& e : v) {
        if (!e.is_string()) fail(where + ": expected a list of strings");
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::vector<std::string> texts_or_empty(const Json& obj, const std::string& key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end()) return {};
    return texts(*it, where + ": \"" + key + "\"");
}

// ---- placeholders ----------------------------------------------------------

// "{name}" in configuration texts stands for a build setting or a shell constant.
using Vars = std::map<std::string, std::string>;

std::string expand(const std::string& s, const Vars& vars, const std::string& where) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '{') {
            out += s[i++];
            continue;
        }
        size_t close = s.find('}', i);
        if (close == std::string::npos) fail(where + ": unclosed \"{\" in \"" + s + "\"");
        std::string name = s.substr(i + 1, close - i - 1);
        auto it = vars.find(name);
        if (it == vars.end()) fail(where + ": unknown placeholder {" + name + "} in \"" + s + "\"");
        out += it->second;
        i = close + 1;
    }
    return out;
}

Json expand_json(const Json& v, const Vars& vars, const std::string& where) {
    if (v.is_string()) return expand(v.get<std::string>(), vars, where);
    if (v.is_array()) {
        Json out = Json::array();
        for (const Json& e : v) out.push_back(expand_json(e, vars, where));
        return out;
    }
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = expand_json(it.value(), vars, where);
        return out;
    }
    return v;
}

// ---- checks ----------------------------------------------------------------

bool is_semver(const std::string& v) {
    // MAJOR.MINOR.PATCH, numbers without leading zeros; the optional parts are
    // checked again when the context is built.
    size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        if (i == start || (i - start > 1 && v[start] == '0')) return false;
        if (part < 2) {
            if (i >= v.size() || v[i] != '.') return false;
            ++i;
        }
    }
    return i == v.size() || v[i] == '-' || v[i] == '+';
}

// The updater's key: Base64 of a minisign public key file (a comment line,
// then the Base64 of "Ed" + 8-byte key id + 32-byte key), read by the same
// parser as the updater's. Any well-formed key file builds: the comment line's
// length varies (Debian's tool writes the key id without leading zeros).
void check_pubkey(const std::string& pubkey) {
    const std::string where = "updater pubkey";
    if (auto key = shell::update::parse_public_key_setting(pubkey); !key) fail(where + ": " + key.error());
}

// ---- C++ output helpers ----------------------------------------------------

// A C++ string literal; octal escapes never swallow a following digit run
// beyond three characters, unlike hex escapes.
std::string lit(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string bytes_init(const std::string& data) {
    std::string out;
    char buf[8];
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 16 == 0) out += "\n    ";
        std::snprintf(buf, sizeof buf, "0x%02x,", static_cast<unsigned char>(data[i]));
        out += buf;
    }
    return out;
}

// A named constexpr array of string_views in the .cpp, and the span expression
// that refers to it ("{}" when empty).
struct Emitter {
    std::string body;
    int counter = 0;

    std::map<std::vector<std::string>, std::string> emitted;  // one array per distinct list

    std::string strings(const std::vector<std::string>& v) {
        if (v.empty()) return "{}";
        if (auto it = emitted.find(v); it != emitted.end()) return it->second;
        std::string name = "s" + std::to_string(counter++);
        emitted.emplace(v, name);
        body += "constexpr std::string_view " + name + "[] = {";
        for (size_t i = 0; i < v.size(); ++i) body += (i ? ", " : "") + lit(v[i]);
        body += "};\n";
        return name;
    }
};

// ---- manifests and capabilities ---------------------------------------------

struct Perm {
    std::string identifier;
    std::vector<std::string> allow, deny;
    std::optional<Json> scope_allow, scope_deny;
};

struct Manifest {
    std::string key;
    std::map<std::string, Perm> perms;
    std::optional<std::vector<std::string>> default_set;
};

const std::string kAppManifestKey = "__app__";

std::string dashed(std::string s) {
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

void add_perm(Manifest& m, Perm p, const std::string& where) {
    if (p.identifier.empty() || p.identifier == "default") fail(where + ": bad permission identifier \"" + p.identifier + "\"");
    std::string id = p.identifier;
    if (!m.perms.emplace(id, std::move(p)).second) fail(where + ": permission \"" + id + "\" declared twice");
}

// Manifest file: {"key", "commands": [allow/deny pair each], "permissions": [extra], "default": [...]}.
Manifest read_manifest(const fs::path& path) {
    const std::string where = path.filename().string();
    Json j = read_json(path);
    Manifest m;
    m.key = text(j, "key", where);
    std::set<std::string> seen;
    for (const std::string& c : texts_or_empty(j, "commands", where)) {
        if (!seen.insert(c).second) fail(where + ": command " + c + " listed twice");
        add_perm(m, Perm{"allow-" + dashed(c), {c}, {}, {}, {}}, where);
        add_perm(m, Perm{"deny-" + dashed(c), {}, {c}, {}, {}}, where);
    }
    if (auto it = j.find("permissions"); it != j.end()) {
        if (!it->is_array()) fail(where + ": \"permissions\" must be a list");
        for (const Json& pj : *it) {
            Perm p;
            p.identifier = text(pj, "identifier", where);
            p.allow = texts_or_empty(pj, "allow", where);
            p.deny = texts_or_empty(pj, "deny", where);
            if (auto s = pj.find("scope"); s != pj.end()) {
                if (auto a = s->find("allow"); a != s->end()) p.scope_allow = *a;
                if (auto d = s->find("deny"); d != s->end()) p.scope_deny = *d;
                for (const auto* list : {&p.scope_allow, &p.scope_deny})
                    if (*list && !(*list)->is_array()) fail(where + ": scope lists must be lists");
            }
            add_perm(m, std::move(p), where);
        }
    }
    if (auto it = j.find("default"); it != j.end()) m.default_set = texts(*it, where + ": \"default\"");
    return m;
}

struct Capability {
    std::string identifier;
    std::vector<std::string> windows, webviews, remote, permissions;
    bool local = false;
};

Capability read_capability(const fs::path& path, const Vars& vars) {
    const std::string where = path.filename().string();
    Json j = expand_json(read_json(path), vars, where);
    Capability c;
    c.identifier = text(j, "identifier", where);
    c.windows = texts_or_empty(j, "windows", where);
    c.webviews = texts_or_empty(j, "webviews", where);
    c.remote = texts_or_empty(j, "remote", where);
    c.permissions = texts(member(j, "permissions", where), where + ": \"permissions\"");
    const Json& local = member(j, "local", where);
    if (!local.is_boolean()) fail(where + ": \"local\" must be true or false");
    c.local = local.get<bool>();
    if (c.windows.empty() && c.webviews.empty()) fail(where + ": no window or web-view pattern");
    if (!c.local && c.remote.empty()) fail(where + ": admits neither local nor remote pages");
    return c;
}

struct Entry {
    bool local;
    std::string pattern;
    std::vector<std::string> windows, webviews;
};

struct ScopeAcc {
    std::vector<Json> allow, deny;
};

struct Grants {
    std::map<std::string, std::vector<Entry>> allowed, denied;
    std::map<std::string, ScopeAcc> global_scopes;
};

std::string command_key(const std::string& manifest_key, const std::string& command) {
    if (manifest_key == kAppManifestKey) return command;
    std::string area = manifest_key.rfind("core:", 0) == 0 ? manifest_key.substr(5) : manifest_key;
    return "plugin:" + area + "|" + command;
}

class Resolver {
public:
    explicit Resolver(const std::map<std::string, Manifest>& manifests) : manifests_(manifests) {}

    // One capability: expand its references, then add its entries.
    void add(const Capability& cap, Grants& g) {
        // Commands in the order the expanded permissions name them; each once.
        std::vector<std::string> allowed, denied;
        std::set<std::string> seen_allowed, seen_denied, seen_perm;
        std::vector<std::pair<const Manifest*, const Perm*>> perms;
        for (const std::string& ref : cap.permissions) expand(ref, kAppManifestKey, cap.identifier, perms, 0);
        for (auto [m, p] : perms) {
            if (!seen_perm.insert(m->key + ":" + p->identifier).second) continue;
            for (const std::string& c : p->allow)
                if (seen_allowed.insert(command_key(m->key, c)).second) allowed.push_back(command_key(m->key, c));
            for (const std::string& c : p->deny)
                if (seen_denied.insert(command_key(m->key, c)).second) denied.push_back(command_key(m->key, c));
            // A permission without commands carries its scope to the whole manifest.
            if (p->allow.empty() && p->deny.empty() && (p->scope_allow || p->scope_deny)) {
                ScopeAcc& s = g.global_scopes[m->key];
                if (p->scope_allow)
                    for (const Json& v : *p->scope_allow) s.allow.push_back(v);
                if (p->scope_deny)
                    for (const Json& v : *p->scope_deny) s.deny.push_back(v);
            } else if (p->scope_allow || p->scope_deny) {
                fail(cap.identifier + ": permission " + m->key + ":" + p->identifier +
                     " has commands and a scope; command scopes are not supported");
            }
        }
        auto entries = [&](std::vector<Entry>& list) {
            if (cap.local) list.push_back(Entry{true, "", cap.windows, cap.webviews});
            for (const std::string& r : cap.remote) list.push_back(Entry{false, r, cap.windows, cap.webviews});
        };
        for (const std::string& k : allowed) entries(g.allowed[k]);
        for (const std::string& k : denied) entries(g.denied[k]);
    }

private:
    void expand(const std::string& ref, const std::string& home, const std::string& where,
                std::vector<std::pair<const Manifest*, const Perm*>>& out, int depth) {
        if (depth > 16) fail(where + ": permission sets nest too deeply at " + ref);
        std::string key = home, id = ref;
        if (size_t colon = ref.rfind(':'); colon != std::string::npos) {
            key = ref.substr(0, colon);
            id = ref.substr(colon + 1);
        }
        auto mit = manifests_.find(key);
        if (mit == manifests_.end()) fail(where + ": unknown manifest \"" + key + "\" in " + ref);
        const Manifest& m = mit->second;
        if (id == "default") {
            if (!m.default_set) fail(where + ": manifest \"" + key + "\" has no default set");
            for (const std::string& member : *m.default_set) expand(member, key, where, out, depth + 1);
            return;
        }
        auto pit = m.perms.find(id);
        if (pit == m.perms.end()) fail(where + ": unknown permission " + ref);
        out.emplace_back(&m, &pit->second);
    }

    const std::map<std::string, Manifest>& manifests_;
};

// ---- page and icon ---------------------------------------------------------

std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(size);
    // Round trip, so a broken stream fails the build and not the first page load.
    std::string back(data.size(), '\0');
    size_t back_size = back.size();
    if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                                reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        back_size != data.size() || back != data)
        fail("brotli round trip differs");
    return out;
}

// 32 x 32 straight-alpha RGBA, rows top to bottom.
std::string decode_icon(const fs::path& path) {
    GError* error = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pb) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        fail("decode " + path.string() + ": " + why);
    }
    if (!gdk_pixbuf_get_has_alpha(pb)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
        g_object_unref(pb);
        pb = with_alpha;
    }
    int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    int channels = gdk_pixbuf_get_n_channels(pb), rowstride = gdk_pixbuf_get_rowstride(pb);
    int bits = gdk_pixbuf_get_bits_per_sample(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    std::string out;
    bool ok = w == 32 && h == 32 && channels == 4 && bits == 8;
    if (ok) {
        for (int y = 0; y < h; ++y) out.append(reinterpret_cast<const char*>(px + y * rowstride), 32 * 4);
    }
    g_object_unref(pb);
    if (!ok) fail(path.string() + ": expected a 32 x 32 picture with 8-bit RGBA, found " + std::to_string(w) + " x " +
                  std::to_string(h));
    // The mark stands on a transparent ground: the corners must be clear.
    for (size_t corner : {size_t{0}, size_t{31}, size_t{31 * 32}, size_t{32 * 32 - 1}})
        if (out[corner * 4 + 3] != 0) fail(path.string() + ": the ground is not transparent");
    return out;
}

// ---- the generator -----------------------------------------------------------

struct Options {
    fs::path config_dir, manifests_dir, out_dir;
};

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--config-dir") o.config_dir = argv[i + 1];
        else if (a == "--manifests-dir") o.manifests_dir = argv[i + 1];
        else if (a == "--out-dir") o.out_dir = argv[i + 1];
        else fail("unknown option " + a);
    }
    if (o.config_dir.empty() || o.manifests_dir.empty() || o.out_dir.empty())
        fail("usage: gen_context --config-dir DIR --manifests-dir DIR --out-dir DIR");
    return o;
}

const std::vector<std::string> kDirectiveOrder = {"default-src", "script-src", "style-src", "img-src",
                                                  "connect-src", "font-src",   "frame-src", "worker-src",
                                                  "object-src",  "base-uri",   "form-action"};

std::string assemble_csp(const Json& directives, const Vars& vars) {
    const std::string where = "content-security policy";
    if (!directives.is_array()) fail(where + ": expected a list of directives");
    std::vector<std::string> names;
    std::string line;
    for (const Json& d : directives) {
        std::vector<std::string> parts = texts(d, where);
        if (parts.size() < 2) fail(where + ": a directive needs a name and at least one source");
        for (std::string& p : parts) {
            p = expand(p, vars, where);
            if (p.empty() || p.find_first_of("; ,\t\r\n") != std::string::npos)
                fail(where + ": bad token \"" + p + "\"");
        }
        if (parts[1] == "'none'" && parts.size() > 2) fail(where + ": 'none' must stand alone in " + parts[0]);
        names.push_back(parts[0]);
        if (!line.empty()) line += "; ";
        for (size_t i = 0; i < parts.size(); ++i) line += (i ? " " : "") + parts[i];
    }
    if (names != kDirectiveOrder) fail(where + ": expected the eleven directives default-src … form-action in order");
    return line;
}

void run(const Options& o) {
    const fs::path cfg_path = o.config_dir / "quorvale.json";
    Json settings = read_json(o.config_dir / "build-settings.json");
    Vars vars;
    for (const char* k : {"cloudSiteHost", "cloudAppHost", "cloudFurtherDomain", "updateHost"})
        vars[k] = text(settings, k, "build-settings.json");
    vars["pageScheme"] = std::string(shell::kPageScheme);

    Json cfg = read_json(cfg_path);
    const std::string where = "quorvale.json";
    std::string product = text(cfg, "productName", where), version = text(cfg, "version", where),
                identifier = text(cfg, "identifier", where);
    const Json& build = member(cfg, "build", where);
    std::string dev_url = text(build, "devUrl", where + " build"), frontend = text(build, "frontendDist", where + " build");
    std::string csp = assemble_csp(member(member(cfg, "security", where), "csp", where + " security"), vars);
    std::vector<std::string> icons = texts(member(member(cfg, "bundle", where), "icons", where + " bundle"), where);
    if (icons.empty() || icons.front() != "icons/32x32.png") fail(where + ": the first packaging icon must be icons/32x32.png");
    for (const std::string& i : icons)
        if (!fs::is_regular_file(o.config_dir / i)) fail(where + ": packaging icon " + i + " does not exist");

    Json plugins = expand_json(member(cfg, "plugins", where), vars, where + " plugins");
    const Json& updater = member(plugins, "updater", "plugins");
    for (const std::string& ep : texts(member(updater, "endpoints", "updater"), "updater endpoints"))
        if (ep.rfind("https://", 0) != 0)
            fail("The configured updater endpoint must use a secure protocol like `https`.");
    check_pubkey(text(updater, "pubkey", "updater"));
    texts(member(member(member(plugins, "deep-link", "plugins"), "desktop", "deep-link"), "schemes", "deep-link"),
          "deep-link schemes");

    const Json& pkg = member(cfg, "package", where);
    std::string pkg_name = text(pkg, "name", "package"), pkg_version = text(pkg, "version", "package"),
                pkg_desc = text(pkg, "description", "package"), pkg_pkgname = text(pkg, "packageName", "package");
    std::vector<std::string> authors = texts(member(pkg, "authors", "package"), "package authors");
    if (pkg_version != version) fail("package version " + pkg_version + " differs from the version " + version);
    if (!is_semver(version)) fail("version " + version + " is not a semantic version");
    if (pkg_name != product) fail("package name " + pkg_name + " differs from the product name " + product);

    // Front end: every file becomes an asset, keyed by its path with a leading "/".
    fs::path front = (o.config_dir / frontend).lexically_normal();
    std::vector<std::pair<std::string, std::string>> assets;  // key, compressed
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(front))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files)
        assets.emplace_back("/" + f.lexically_relative(front).generic_string(), brotli(read_file(f)));
    if (assets.empty() || std::none_of(assets.begin(), assets.end(), [](auto& a) { return a.first == "/index.html"; }))
        fail(front.string() + ": no index.html");

    std::string icon = decode_icon(o.config_dir / icons.front());

    // Manifests: the shell's, and the application's own from its command names.
    std::map<std::string, Manifest> manifests;
    std::vector<fs::path> manifest_files;
    for (const auto& e : fs::directory_iterator(o.manifests_dir))
        if (e.is_regular_file() && e.path().extension() == ".json") manifest_files.push_back(e.path());
    std::sort(manifest_files.begin(), manifest_files.end());
    for (const fs::path& f : manifest_files) {
        Manifest m = read_manifest(f);
        std::string key = m.key;
        if (key == kAppManifestKey || !manifests.emplace(key, std::move(m)).second)
            fail(f.filename().string() + ": manifest key \"" + key + "\" taken");
    }
    {
        Manifest app;
        app.key = kAppManifestKey;
        std::set<std::string> seen;
        for (const std::string& c : texts(member(cfg, "commands", where), where + " commands")) {
            if (!seen.insert(c).second) fail(where + ": command " + c + " listed twice");
            add_perm(app, Perm{"allow-" + dashed(c), {c}, {}, {}, {}}, where);
            add_perm(app, Perm{"deny-" + dashed(c), {}, {c}, {}, {}}, where);
        }
        manifests.emplace(app.key, std::move(app));
    }
    for (const auto& [key, m] : manifests) {
        if (!m.default_set) continue;
        for (const std::string& ref : *m.default_set)
            if (ref.find(':') == std::string::npos && !m.perms.count(ref))
                fail("manifest " + key + ": default set names unknown permission " + ref);
    }

    // Capabilities, in the order the configuration lists them.
    Grants grants;
    Resolver resolver(manifests);
    for (const std::string& c : texts(member(cfg, "capabilities", where), where + " capabilities"))
        resolver.add(read_capability(o.config_dir / c, vars), grants);

    // ---- write ----
    Emitter em;
    std::string cpp_tables;

    // Assets.
    std::string asset_rows;
    for (size_t i = 0; i < assets.size(); ++i) {
        em.body += "constexpr unsigned char asset" + std::to_string(i) + "[] = {" + bytes_init(assets[i].second) + "\n};\n";
        asset_rows += "    {" + lit(assets[i].first) + ", asset" + std::to_string(i) + "},\n";
    }
    std::string page_hash_rows;
    for (const auto& a : assets) page_hash_rows += "    {" + lit(a.first) + ", {}},\n";

    // Manifests.
    std::string manifest_rows;
    int mi = 0;
    for (const auto& [key, m] : manifests) {
        std::string rows;
        for (const auto& [id, p] : m.perms) {
            std::string sa = p.scope_allow ? p.scope_allow->dump() : "", sd = p.scope_deny ? p.scope_deny->dump() : "";
            rows += "    {" + lit(id) + ", " + em.strings(p.allow) + ", " + em.strings(p.deny) + ", " + lit(sa) + ", " +
                    lit(sd) + "},\n";
        }
        std::string perms_name = "perms" + std::to_string(mi++);
        if (rows.empty()) {
            perms_name = "{}";
        } else {
            em.body += "constexpr PermissionData " + perms_name + "[] = {\n" + rows + "};\n";
        }
        std::string def = m.default_set ? em.strings(*m.default_set) : "{}";
        manifest_rows += "    {" + lit(key) + ", " + perms_name + ", " + (m.default_set ? "true" : "false") + ", " + def + "},\n";
    }

    // Grants.
    auto grant_rows = [&](const std::map<std::string, std::vector<Entry>>& table, const std::string& prefix) {
        std::string rows;
        int gi = 0;
        for (const auto& [key, entries] : table) {
            std::string name = prefix + std::to_string(gi++);
            std::string entry_rows;  // the label lists go into the body first
            for (const Entry& e : entries)
                entry_rows += "    {" + std::string(e.local ? "true" : "false") + ", " + lit(e.pattern) + ", " +
                              em.strings(e.windows) + ", " + em.strings(e.webviews) + "},\n";
            em.body += "constexpr GrantEntryData " + name + "[] = {\n" + entry_rows + "};\n";
            rows += "    {" + lit(key) + ", " + name + "},\n";
        }
        return rows;
    };
    std::string allowed_rows = grant_rows(grants.allowed, "allowed");
    std::string denied_rows = grant_rows(grants.denied, "denied");
    std::string scope_rows;
    for (const auto& [key, s] : grants.global_scopes)
        scope_rows += "    {" + lit(key) + ", " + lit(Json(s.allow).dump()) + ", " + lit(Json(s.deny).dump()) + "},\n";

    auto table = [](const std::string& type, const std::string& name, const std::string& rows) {
        if (rows.empty()) return "const std::span<const " + type + "> " + name + "{};\n";
        return "constexpr " + type + " " + name + "_rows[] = {\n" + rows + "};\nconst std::span<const " + type + "> " +
               name + "{" + name + "_rows};\n";
    };

    std::string h = R"(// Generated by tools/gen_context from config/ and src/shell/acl/manifests/; do not edit.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace qv::generated {

struct PermissionData {
    std::string_view identifier;
    std::span<const std::string_view> commands_allow;
    std::span<const std::string_view> commands_deny;
    std::string_view scope_allow;  // a JSON list; empty when the permission has no such list
    std::string_view scope_deny;
};

struct ManifestData {
    std::string_view key;  // "__app__" for the application's own permissions
    std::span<const PermissionData> permissions;  // by identifier
    bool has_default;
    std::span<const std::string_view> default_set;
};

struct GrantEntryData {
    bool local;
    std::string_view url_pattern;  // remote entries
    std::span<const std::string_view> windows;
    std::span<const std::string_view> webviews;
};

struct CommandGrants {
    std::string_view key;
    std::span<const GrantEntryData> entries;
};

struct ScopeData {
    std::string_view manifest_key;
    std::string_view allow;  // JSON lists
    std::string_view deny;
};

struct AssetData {
    std::string_view key;
    std::span<const unsigned char> brotli;
};

struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

)";
    h += "inline constexpr std::string_view kProductName = " + lit(product) + ";\n";
    h += "inline constexpr std::string_view kVersion = " + lit(version) + ";\n";
    h += "inline constexpr std::string_view kIdentifier = " + lit(identifier) + ";\n";
    h += "inline constexpr std::string_view kCsp = " + lit(csp) + ";\n";
    h += "inline constexpr std::string_view kDevUrl = " + lit(dev_url) + ";\n";
    h += "inline constexpr std::string_view kFrontendDist = " + lit(frontend) + ";\n";
    h += "inline constexpr std::array<std::string_view, " + std::to_string(icons.size()) + "> kPackagingIcons = {";
    for (size_t i = 0; i < icons.size(); ++i) h += (i ? ", " : "") + lit(icons[i]);
    h += "};\n";
    h += "// The facility settings as JSON text.\n";
    h += "inline constexpr std::string_view kPluginsJson = " + lit(plugins.dump()) + ";\n\n";
    h += "inline constexpr std::string_view kPackageName = " + lit(pkg_name) + ";\n";
    h += "inline constexpr std::string_view kPackageVersion = " + lit(pkg_version) + ";\n";
    h += "inline constexpr std::string_view kPackageDescription = " + lit(pkg_desc) + ";\n";
    h += "inline constexpr std::string_view kPackagePackageName = " + lit(pkg_pkgname) + ";\n";
    h += "inline constexpr std::array<std::string_view, " + std::to_string(authors.size()) + "> kPackageAuthors = {";
    for (size_t i = 0; i < authors.size(); ++i) h += (i ? ", " : "") + lit(authors[i]);
    h += "};\n\n";
    h += "inline constexpr std::string_view kAppManifestKey = " + lit(kAppManifestKey) + ";\n";
    h += "inline constexpr bool kAppCommandsChecked = true;\n\n";
    h += R"(extern const std::span<const AssetData> kAssets;
extern const std::span<const std::string_view> kGlobalCspHashes;
extern const std::span<const PageHashes> kPageCspHashes;
// 32 x 32, RGBA with straight alpha, rows top to bottom.
extern const std::array<unsigned char, 4096> kDefaultIcon;
extern const std::span<const ManifestData> kManifests;  // by key
extern const std::span<const CommandGrants> kAllowed;   // by command key
extern const std::span<const CommandGrants> kDenied;
extern const std::span<const ScopeData> kGlobalScopes;

}  // namespace qv::generated
)";

    std::string c = "// Generated by tools/gen_context; do not edit.\n#include \"quorvale/app_context_data.h\"\n\n";
    c += "namespace qv::generated {\nnamespace {\n";
    c += em.body;
    c += "}  // namespace\n\n";
    c += table("AssetData", "kAssets", asset_rows);
    c += "const std::span<const std::string_view> kGlobalCspHashes{};\n";
    c += table("PageHashes", "kPageCspHashes", page_hash_rows);
    c += "const std::array<unsigned char, 4096> kDefaultIcon = {" + bytes_init(icon) + "\n};\n";
    c += table("ManifestData", "kManifests", manifest_rows);
    c += table("CommandGrants", "kAllowed", allowed_rows);
    c += table("CommandGrants", "kDenied", denied_rows);
    c += table("ScopeData", "kGlobalScopes", scope_rows);
    c += "\n}  // namespace qv::generated\n";

    fs::create_directories(o.out_dir / "quorvale");
    write_file(o.out_dir / "quorvale" / "app_context_data.h", h);
    write_file(o.out_dir / "quorvale" / "app_context_data.cpp", c);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        run(parse_args(argc, argv));
        return 0;
    } catch (const Fault& f) {
        std::fprintf(stderr, "[quorvale] gen_context: %s\n", f.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[quorvale] gen_context: %s\n", e.what());
    }
    return 1;
}
