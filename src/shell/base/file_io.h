// Small POSIX file operations. Error texts are the system's,
// "{strerror} (os error {n})". Safe from any thread.
#pragma once

#include "shell/base/result.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace shell {

// Creates `path` and any missing parents; an existing folder is fine.
Result<void> create_dir_all(const std::string& path);

// The whole file's bytes. Anything but a regular file or a folder (a FIFO, a
// socket, a device) fails with "not a regular file" without being read.
Result<std::string> read_whole_file(const std::string& path);

// For a descriptor opened with O_NONBLOCK: fails with "not a regular file"
// unless it is a regular file or a folder, then puts it back in blocking mode.
Result<void> ensure_file_or_folder(int fd);

// Creates or truncates `path` and writes `bytes`; a new file gets `mode`
// (less the umask), or exactly `mode` with `force_mode`, set before any byte
// is written. With `sync`, the data is flushed to disk before return.
Result<void> write_whole_file(const std::string& path, std::string_view bytes, mode_t mode, bool sync,
                              bool force_mode = false);

// For temporary files: the entry at `path` is removed first (a link is
// removed, never followed; a folder is an error) and the file is created
// afresh and exclusively, so no byte and no mode change can reach another
// file through it. Otherwise as write_whole_file.
Result<void> write_new_file(const std::string& path, std::string_view bytes, mode_t mode, bool sync,
                            bool force_mode = false);

inline Result<void> write_file_synced(const std::string& path, std::string_view bytes, mode_t mode) {
    return write_whole_file(path, bytes, mode, true);
}

// Flushes a folder's entries (a rename inside it) to disk; failures are ignored.
void sync_dir(const std::string& path);

}  // namespace shell
