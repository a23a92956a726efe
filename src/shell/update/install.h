// Unpacking a release archive and putting it in place of the installed
// bundle. Called from a task-pool thread; the elevated step alone is handed to
// the main thread through `RunOnMain`. One install at a time per process: a
// second caller waits for the first to finish, then installs on its own.
#pragma once

#include "shell/base/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace shell::update {

// Runs the given function on the main thread and returns when it has run.
using RunOnMain = std::function<void(const std::function<void()>&)>;

struct InstallOptions {
    std::filesystem::path bundle;  // the installed bundle, "<folder>/Name.app", absolute
    // Run as `<program> /bin/sh -c <fixed script> quorvale-update <new> <bundle>`
    // when the bundle's folder refuses the current user; the paths are
    // arguments of the script, never part of its text.
    std::string elevation_program = "/usr/bin/pkexec";
    RunOnMain run_on_main;         // empty: the elevated step runs on the calling thread
    // The move call, for tests that need a move to fail or the process to
    // end at one: `flags` is 0 (a rename) or RENAME_EXCHANGE (the two
    // folders exchanged); 0, or -1 with errno.
    std::function<int(const char* from, const char* to, unsigned flags)> rename;
};

// Unpacks a gzip-compressed tar archive into the existing, empty folder
// `dest`, each entry without the first component of its path. Kinds and the
// read/write/execute bits are kept (no set-id bits, no owners); "..", absolute
// paths, writing through a symbolic link, and links that lead out of `dest`
// are refused. On failure `dest` may hold part of the archive.
Result<void> extract_archive(std::string_view archive, const std::filesystem::path& dest);

// Unpacks the archive next to the bundle and exchanges the two folders in one
// step (renameat2 with RENAME_EXCHANGE), so that a bundle stands at its path
// at every moment; then removes the old one. Only on a file system that
// cannot exchange: two renames, the previous bundle put back when the second
// fails. A folder that refuses the user goes through the elevation program,
// whose step exchanges the same way. Runs `touch` on the bundle after a
// replacement. Temporary folders are removed.
Result<void> install_archive(std::string_view archive, const InstallOptions& options);

}  // namespace shell::update
