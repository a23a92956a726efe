// The URL-opening plugin ("opener"): opens URLs in the desktop's default
// application and reveals files in the desktop's file manager.
//
// Page calls of open_url are held to the global scope "opener" of the access
// authority; the native entry point `open_url` is not (the application's own
// code decides what it opens). Plugin commands run on the main thread;
// `open_url` may be called from any thread.
#pragma once

#include "shell/acl/acl.h"
#include "shell/core/plugin.h"
#include "shell/base/json.h"
#include "shell/base/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace shell::opener {

// Opens `url` in the desktop's default handler for its scheme.
Result<void> open_url(std::string_view url);

// The checks of a page's open_url call: a request that names an application
// (`with` present and not null) is refused; so is a URL that does not parse,
// matches no allow value of `scope` or matches a deny value. Each scope value
// is a map whose "url" is a wildcard pattern over the whole serialized URL.
// Gives the URL to open (its serialization).
Result<std::string> check_page_url(const acl::Scope* scope, std::string_view url, const Json* with);

// Shows the items selected in the desktop's file manager
// (org.freedesktop.FileManager1.ShowItems), falling back to opening the
// folder of the first one. Main thread; `done` runs on the main thread.
void reveal_items(std::vector<std::string> absolute_paths, std::function<void(Result<void>)> done);

}  // namespace shell::opener

namespace shell {

class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }
    bool handle(std::string_view command, Invoke& call) override;
};

}  // namespace shell
