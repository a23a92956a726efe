/*
 * Locates the bundled server script: a resource-folder error from the shell is passed on with a
 * fixed prefix, otherwise the script path is built under that folder and checked with stat.
 */
#include "sidecar/server_script.h"

#include <filesystem>
#include <sys/stat.h>

namespace qv::sidecar {

std::string resource_dir_error_text(const std::string& shell_error) {
    return "could not determine the application's resource folder: " + shell_error;
}

shell::Result<std::string> resolve_server_js_in(const shell::Result<std::string>& resource_dir) {
    if (!resource_dir.ok())
        return shell::err(resource_dir_error_text(resource_dir.error()));
    // For a resource folder "/opt/app" this gives "/opt/app/resources/web/server.js".
    std::string path = (std::filesystem::path(*resource_dir) / "resources" / "web" / "server.js").string();
    struct stat st;
    // Any successful stat counts as found, a directory at that path included.
    if (::stat(path.c_str(), &st) == 0) return path;
    return shell::err("Bundled Next.js server not found at " + path +
                      ". Did `bash scripts/prepare-resources` run before `cmake --build --preset release`?");
}

}  // namespace qv::sidecar
