// The shell's access authority: the grant table resolved at build time from the
// capability files and the permission manifests, and the check that every page
// call passes before any handler runs.
//
// The table is built once on the context-loading thread and never written
// afterwards; checks run on the main thread.
#pragma once

#include "shell/base/json.h"
#include "shell/url/url_pattern.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::acl {

// A permission of a manifest (the application's own set, a shell area, a plugin).
struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<uint32_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::string key;
    std::map<std::string, Permission> permissions;
    std::optional<PermissionSet> default_set;
};

struct GrantEntry {
    bool local = false;                      // local pages, or remote with a pattern
    std::string url_pattern_text;            // remote only
    std::optional<url::UrlPattern> url_pattern;
    std::vector<url::WildcardPattern> windows;
    std::vector<url::WildcardPattern> webviews;
    std::optional<uint64_t> scope_ref;
    // The pattern's protocol and hostname when they are plain text (no
    // wildcard, group or escape); the Authority fills them so that a page on
    // another scheme or host is turned away without running the pattern.
    std::string fixed_protocol, fixed_hostname;
};

struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct Resolved {
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
    std::map<uint64_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;
    bool app_commands_checked = true;
};

// The page that calls: local (the shell's own page scheme and host) or remote.
struct CallOrigin {
    bool local = false;
    const url::Url* url = nullptr;  // remote pages
};

class Authority {
public:
    Authority() = default;
    explicit Authority(Resolved r);
    // The matching grant entries; empty means refused.
    std::vector<const GrantEntry*> check(std::string_view key, std::string_view window, std::string_view webview,
                                         const CallOrigin& origin) const;
    const Scope* global_scope(std::string_view manifest_key) const;
    const Resolved& resolved() const { return r_; }

private:
    Resolved r_;
};

// "Command {} not allowed by ACL"
std::string refusal_text(std::string_view key);

}  // namespace shell::acl
