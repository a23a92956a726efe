// Where the bundled web-app server script lies in the resource folder.
// Safe from any thread.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/result.h"

#include <string>

namespace qv::sidecar {

// "could not determine the application's resource folder: {shell's text}";
// the local server's start and the AI-app connection both report it.
std::string resource_dir_error_text(const std::string& shell_error);

// resources/web/server.js under the resource folder that the shell gives (or
// its error), checked for existence.
shell::Result<std::string> resolve_server_js_in(const shell::Result<std::string>& resource_dir);

// The same, with the application's own resource folder.
shell::Result<std::string> resolve_server_js(const shell::AppHandle& app);

}  // namespace qv::sidecar
