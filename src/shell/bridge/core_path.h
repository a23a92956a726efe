// The path area's page commands ("plugin:path|..."): POSIX path text
// operations with the semantics web code knows from Node's `path.posix`, and
// the resolution of well-known folders by id. Pure text functions; any thread.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/result.h"
#include "shell/core/invoke.h"

#include <string>
#include <string_view>
#include <vector>

namespace shell::path {

// "." and ".." resolved, repeated "/" folded, a trailing "/" kept; "" gives ".".
std::string normalize(std::string_view p);
// The parts joined with "/" (empty parts skipped), then normalized; none gives ".".
std::string join(const std::vector<std::string>& parts);
// Right to left until an absolute part, then `cwd` in front; normalized, no trailing "/".
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
// The last component ("" for "/" and ""); `ext` removed from its end when it
// is a proper suffix of it.
std::string basename(std::string_view p, std::string_view ext = {});
// Everything before the last component: "." when there is none, "/" at the root.
std::string dirname(std::string_view p);
// From the last "." of the last component ("" when it has none or only a leading one).
std::string extname(std::string_view p);
bool is_absolute(std::string_view p);

// Well-known folders by id, Linux desktop (XDG base directory) style; an
// environment variable is used only when it holds an absolute path:
//   home           $HOME
//   config         $XDG_CONFIG_HOME, else ~/.config
//   data           $XDG_DATA_HOME, else ~/.local/share
//   local-data     as data
//   cache          $XDG_CACHE_HOME, else ~/.cache
//   state          $XDG_STATE_HOME, else ~/.local/state
//   runtime        $XDG_RUNTIME_DIR (no fallback)
//   temp           $TMPDIR, else /tmp
//   resource       the application's resource folder
//   app-config, app-data, app-local-data, app-cache
//                  the folder above joined with the application's identifier
//   app-log        state joined with the identifier and "logs"
//   desktop, document, download, picture, video, audio, public, template
//                  the user's XDG user folders (xdg-user-dirs)
// `app` serves resource and the app-* ids; an unknown id or a folder that
// cannot be found is an error.
Result<std::string> resolve_directory(std::string_view id, const AppHandle& app);

// "plugin:path|{command}"; false for a command the area does not have.
bool handle_command(std::string_view command, Invoke& call);

}  // namespace shell::path
