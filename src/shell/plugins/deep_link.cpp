#include "shell/plugins/deep_link.h"

#include "shell/core/app_core.h"
#include "shell/base/utf8.h"

#include <cstdio>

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

void on_links_left_out(const AppHandle& app, std::function<void(const AppHandle&, size_t, size_t)> listener) {
    if (AppCore* core = app.core()) {
        std::lock_guard lk(core->deep_link_mu);
        core->deep_link_left_out = std::move(listener);
    }
}

void report_left_out(const AppHandle& app, size_t left_out, size_t opened) {
    if (left_out == 0) return;
    std::function<void(const AppHandle&, size_t, size_t)> listener;
    if (AppCore* core = app.core()) {
        std::lock_guard lk(core->deep_link_mu);
        listener = core->deep_link_left_out;
    }
    if (listener) listener(app, left_out, opened);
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

void DeepLinkPlugin::deliver(const AppHandle& app, const std::vector<std::string>& candidates) {
    std::vector<std::string> urls = deep_link::filter(candidates, schemes_);
    deep_link::report_left_out(app, candidates.size() - urls.size(), candidates.size());
    if (urls.empty()) return;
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
