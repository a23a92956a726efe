/*
 * Holds the resolved grant table and answers, for each command key, which allow entries admit a
 * call from a given window, webview and page origin. On construction it records each remote
 * pattern's protocol and hostname when they are plain text. check can then turn away a page on
 * another scheme or host with a string comparison before the full pattern runs. Deny entries for a
 * key override every grant for it.
 */
#include "shell/acl/acl.h"

namespace shell::acl {

namespace {

// Pattern text without any of the pattern syntax's special characters
// matches exactly itself.
bool is_fixed_text(const std::string& component) {
    // An empty component is not fixed text; an empty fixed_* field means no shortcut, and the full
    // pattern decides.
    return !component.empty() && component.find_first_of("*(){}:\\?+") == std::string::npos;
}

void add_fixed_parts(std::map<std::string, std::vector<GrantEntry>, std::less<>>& table) {
    for (auto& [key, entries] : table)
        for (GrantEntry& e : entries) {
            if (!e.url_pattern) continue;
            if (is_fixed_text(e.url_pattern->protocol())) e.fixed_protocol = e.url_pattern->protocol();
            if (is_fixed_text(e.url_pattern->hostname())) e.fixed_hostname = e.url_pattern->hostname();
        }
}

bool any_matches(const std::vector<url::WildcardPattern>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (p.matches(label)) return true;
    return false;
}

// Labels first: they are cheap, and most refusals end there before a URL
// pattern runs.
bool entry_matches(const GrantEntry& e, std::string_view window, std::string_view webview, const CallOrigin& origin) {
    // Either a webview label or a window label may match; an entry with both lists empty admits
    // nothing.
    if (!any_matches(e.webviews, webview) && !any_matches(e.windows, window)) return false;
    // A local call matches only local entries, and a remote call needs a non-local entry with both
    // a page URL and a compiled pattern.
    if (origin.local) return e.local;
    if (e.local || !origin.url || !e.url_pattern) return false;
    if (!e.fixed_protocol.empty() && origin.url->scheme() != e.fixed_protocol) return false;
    if (!e.fixed_hostname.empty() && origin.url->host() != e.fixed_hostname) return false;
    // The fixed-part checks can only refuse; port, path and the rest are still decided by the
    // pattern's test.
    return e.url_pattern->test(*origin.url);
}

}  // namespace

Authority::Authority(Resolved r) : r_(std::move(r)) {
    add_fixed_parts(r_.allowed);
    add_fixed_parts(r_.denied);
}

std::vector<const GrantEntry*> Authority::check(std::string_view key, std::string_view window, std::string_view webview,
                                                const CallOrigin& origin) const {
    std::vector<const GrantEntry*> matched;
    // A command with deny entries is refused outright, before any grant is
    // looked at.
    if (auto d = r_.denied.find(key); d != r_.denied.end() && !d->second.empty()) return matched;
    auto it = r_.allowed.find(key);
    if (it == r_.allowed.end()) return matched;
    for (const GrantEntry& e : it->second)
        if (entry_matches(e, window, webview, origin)) matched.push_back(&e);
    return matched;
}

const Scope* Authority::global_scope(std::string_view manifest_key) const {
    auto it = r_.global_scopes.find(manifest_key);
    return it == r_.global_scopes.end() ? nullptr : &it->second;
}

std::string refusal_text(std::string_view key) {
    std::string t = "Command ";
    t += key;
    t += " not allowed by ACL";
    return t;
}

}  // namespace shell::acl
