// libarchive and libsodium, opened when an update is first verified or
// unpacked rather than at every start (see shell/base/lazy_library.h).
// Shell-internal; any thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <string>

namespace shell::update::detail {

struct ArchiveApi {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&::archive_read_support_format_tar) read_support_format_tar;
    decltype(&::archive_read_open_memory) read_open_memory;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data_block) read_data_block;
    decltype(&::archive_write_disk_new) write_disk_new;
    decltype(&::archive_write_disk_set_options) write_disk_set_options;
    decltype(&::archive_write_header) write_header;
    decltype(&::archive_write_data_block) write_data_block;
    decltype(&::archive_write_finish_entry) write_finish_entry;
    decltype(&::archive_write_close) write_close;
    decltype(&::archive_write_free) write_free;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_hardlink) entry_hardlink;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_perm) entry_perm;
    decltype(&::archive_entry_set_pathname) entry_set_pathname;
    decltype(&::archive_entry_set_hardlink) entry_set_hardlink;
    decltype(&::archive_entry_set_perm) entry_set_perm;
};

// sodium_init has run once the pointer is handed out.
struct SodiumApi {
    decltype(&::crypto_generichash) generichash;
    decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

// The loaded library, or null with `error` naming why (set only then).
const ArchiveApi* archive_api(std::string* error = nullptr);
const SodiumApi* sodium_api(std::string* error = nullptr);

}  // namespace shell::update::detail
