#include "shell/plugins/deep_link.h"

#include "shell/core/app_core.h"
#include "shell/base/file_io.h"
#include "shell/base/utf8.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace shell {

namespace deep_link {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A scheme as the URL standard writes it: a letter, then letters, digits, "+", "-", ".".
bool valid_scheme(std::string_view s) {
    if (s.empty() || !alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

std::vector<std::string> configured_schemes(const Json& facility_settings) {
    std::vector<std::string> out;
    const Json::json_pointer where("/deep-link/desktop/schemes");
    if (!facility_settings.is_object() || !facility_settings.contains(where)) return out;
    const Json& list = facility_settings.at(where);
    if (!list.is_array()) return out;
    for (const auto& s : list) {
        if (!s.is_string()) continue;
        std::string v = s.get<std::string>();
        if (!valid_scheme(v)) continue;
        for (char& c : v) c = lower(c);
        out.push_back(std::move(v));
    }
    return out;
}

bool accepts(std::string_view text, const std::vector<std::string>& schemes) {
    if (text.size() > kMaxUrlLength || !is_valid_utf8(text)) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return on_scheme(text, schemes);
}

bool on_scheme(std::string_view text, const std::vector<std::string>& schemes) {
    for (const auto& scheme : schemes) {
        if (text.size() <= scheme.size() || text[scheme.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size() && same; ++i) same = lower(text[i]) == scheme[i];
        if (same) return true;
    }
    return false;
}

std::vector<std::string> filter(const std::vector<std::string>& candidates, const std::vector<std::string>& schemes) {
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        if (out.size() == kMaxUrlsPerDelivery) break;
        if (accepts(c, schemes)) out.push_back(c);
    }
    return out;
}

void on_open_url(const AppHandle& app, std::function<void(const AppHandle&, std::vector<std::string>)> listener) {
    AppCore* core = app.core();
    if (!core) return;
    std::lock_guard lk(core->deep_link_mu);
    core->deep_link_listeners.emplace_back(
        [listener = std::move(listener)](const AppHandle& a, const std::vector<std::string>& urls) { listener(a, urls); });
}

void on_open_url(const AppHandle& app, std::function<void(std::vector<std::string>)> listener) {
    on_open_url(app, std::function<void(const AppHandle&, std::vector<std::string>)>(
                         [listener = std::move(listener)](const AppHandle&, std::vector<std::string> urls) {
                             listener(std::move(urls));
                         }));
}

void set_delivery_gate(const AppHandle& app, std::function<bool(const AppHandle&, std::vector<std::string>)> gate) {
    AppCore* core = app.core();
    if (!core) return;
    for (auto& p : core->plugins)
        if (auto* plugin = dynamic_cast<DeepLinkPlugin*>(p.get())) plugin->set_gate(std::move(gate));
}

namespace {

// The texts of a list of NUL-terminated texts (the kernel's argument area).
std::vector<std::string> split_at_nul(std::string_view all) {
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
        size_t end = std::min(all.find('\0', start), all.size());
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Whether `arg` begins like a URL: a scheme (a letter, then letters, digits,
// "+", "-", ".") and a colon.
bool looks_like_a_link(std::string_view arg) {
    size_t colon = arg.find(':');
    return colon != std::string_view::npos && valid_scheme(arg.substr(0, colon));
}

// The 0-based field `n` of /proc/self/stat counted from the field after the
// command name (which may hold anything up to its last ')'), as a number.
unsigned long long stat_field(const std::string& stat, size_t n) {
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    at += 2;
    for (size_t i = 0; i < n && at < stat.size(); ++i) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return at < stat.size() ? std::strtoull(stat.c_str() + at, nullptr, 10) : 0;
}

// Rewrites the argument area (arg_start..arg_end of /proc/self/stat, which
// every local user can read as /proc/PID/cmdline) with the query and
// fragment of every argument that begins like a URL cut off (the configured
// schemes are not known yet this early; other arguments are never read, so
// nothing is lost); gives the arguments as they were, argv[0] first. The area
// is rewritten in place, shorter, the rest of it zeroed; the kernel is then
// asked to end the command line at the shorter text, which it grants only to
// a process with CAP_SYS_RESOURCE: otherwise the command line keeps its old
// length and ends in NUL bytes (empty arguments to a reader). Plain code
// only (no streams, no locale): it runs before the libraries are initialised.
std::vector<std::string> hide_link_queries() {
    auto stat = read_whole_file("/proc/self/stat");
    if (!stat) return {};
    // arg_start and arg_end are fields 48 and 49 (1-based); 45 and 46 here.
    const unsigned long long start = stat_field(*stat, 45), end = stat_field(*stat, 46);
    if (start == 0 || end <= start || end - start > (1u << 24)) return {};
    char* area = reinterpret_cast<char*>(static_cast<uintptr_t>(start));
    const size_t size = static_cast<size_t>(end - start);
    std::vector<std::string> args = split_at_nul(std::string_view(area, size));
    std::string shown;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (i > 0 && looks_like_a_link(arg)) arg = arg.substr(0, arg.find_first_of("?#"));
        shown.append(arg);
        shown.push_back('\0');
    }
    if (shown.size() >= size) return args;  // nothing to cut
    std::memcpy(area, shown.data(), shown.size());
    std::memset(area + shown.size(), 0, size - shown.size());
    (void)::prctl(PR_SET_MM, PR_SET_MM_ARG_END, static_cast<unsigned long>(start + shown.size()), 0UL, 0UL);
    return args;
}

}  // namespace

const std::vector<std::string>& launch_arguments() {
    static const std::vector<std::string> kept = [] {
        std::vector<std::string> args = hide_link_queries();
        if (args.empty()) {
            // No argument area to be found: the kernel's copy still has them.
            if (auto all = read_whole_file("/proc/self/cmdline")) args = split_at_nul(*all);
        }
        if (!args.empty()) args.erase(args.begin());
        return args;
    }();
    return kept;
}

void forget_current(const AppHandle& app) {
    if (AppCore* core = app.core()) {
        std::lock_guard lk(core->deep_link_mu);
        core->deep_link_last.reset();
    }
}

}  // namespace deep_link

Result<void> DeepLinkPlugin::initialize(const AppHandle& app) {
    schemes_ = deep_link::configured_schemes(app.context().config.plugins);
    if (AppCore* core = app.core())
        core->open_urls = [this](const AppHandle& a, const std::vector<std::string>& urls) { deliver(a, urls); };
    return {};
}

void DeepLinkPlugin::report_left_out(size_t left_out, size_t opened) const {
    if (left_out > 0 && left_out_) left_out_(left_out, opened);
}

void DeepLinkPlugin::deliver(const AppHandle& app, const std::vector<std::string>& candidates) {
    std::vector<std::string> urls = deep_link::filter(candidates, schemes_);
    report_left_out(candidates.size() - urls.size(), candidates.size());
    if (urls.empty()) return;
    if (gate_ && !gate_(app, urls)) return;
    std::vector<std::function<void(const AppHandle&, const std::vector<std::string>&)>> listeners;
    if (AppCore* core = app.core()) {
        std::lock_guard lk(core->deep_link_mu);  // copied, so a listener may register another
        core->deep_link_last = urls;
        listeners = core->deep_link_listeners;
    }
    for (auto& l : listeners) l(app, urls);
    app.emit(deep_link::kEvent, Json(urls));
}

bool DeepLinkPlugin::handle(std::string_view command, Invoke& call) {
    if (command != "get_current") return false;
    std::optional<std::vector<std::string>> last;
    if (AppCore* core = call.app.core()) {
        std::lock_guard lk(core->deep_link_mu);
        last = core->deep_link_last;
    }
    call.resolve(last ? Json(*last) : Json(nullptr));
    return true;
}

}  // namespace shell
