/*
 * Loads the archive and signature libraries by file name on first use, and binds each needed
 * export to a member of a table of function pointers. The table pointer, or null, is kept in a
 * function-local static, so the load and lookup happen once per process; the language runs that
 * initialisation once even when callers race. The failure text is kept in a static beside it, so
 * every later caller gets the same reason rather than a retry. The signature library is also
 * initialised once, inside the same one-time step.
 */
#include "shell/update/lazy_libs.h"

#include "shell/base/lazy_library.h"

namespace shell::update::detail {

const ArchiveApi* archive_api(std::string* error) {
    static std::string failure;
    // The lambda pairs each member with its exported symbol name; `failure` receives the reason
    // when the library cannot be opened or bound.
    static const ArchiveApi* api = open_library<ArchiveApi>(
        "libarchive.so.13", "the archive library",
        [](LibrarySymbols& sym, ArchiveApi& a) {
            sym(a.read_new, "archive_read_new");
            sym(a.read_free, "archive_read_free");
            sym(a.read_support_filter_gzip, "archive_read_support_filter_gzip");
            sym(a.read_support_format_tar, "archive_read_support_format_tar");
            sym(a.read_open_memory, "archive_read_open_memory");
            sym(a.read_next_header, "archive_read_next_header");
            sym(a.read_data_block, "archive_read_data_block");
            sym(a.write_disk_new, "archive_write_disk_new");
            sym(a.write_disk_set_options, "archive_write_disk_set_options");
            sym(a.write_header, "archive_write_header");
            sym(a.write_data_block, "archive_write_data_block");
            sym(a.write_finish_entry, "archive_write_finish_entry");
            sym(a.write_close, "archive_write_close");
            sym(a.write_free, "archive_write_free");
            sym(a.error_string, "archive_error_string");
            sym(a.entry_pathname, "archive_entry_pathname");
            sym(a.entry_hardlink, "archive_entry_hardlink");
            sym(a.entry_filetype, "archive_entry_filetype");
            sym(a.entry_perm, "archive_entry_perm");
            sym(a.entry_set_pathname, "archive_entry_set_pathname");
            sym(a.entry_set_hardlink, "archive_entry_set_hardlink");
            sym(a.entry_set_perm, "archive_entry_set_perm");
        },
        failure);
    // `error` is written only on failure, so a caller's string is left as it was when the library
    // is available.
    if (!api && error) *error = failure;
    return api;
}

const SodiumApi* sodium_api(std::string* error) {
    static std::string failure;
    // An immediately invoked lambda, so that sodium_init runs as part of the one-time static
    // initialisation and is never repeated.
    static const SodiumApi* api = [] {
        // A local rather than a member of SodiumApi, because it is needed only here.
        int (*init)() = nullptr;
        const SodiumApi* s = open_library<SodiumApi>(
            "libsodium.so.23", "the signature library",
            [&init](LibrarySymbols& sym, SodiumApi& a) {
                sym(init, "sodium_init");
                sym(a.generichash, "crypto_generichash");
                sym(a.sign_verify_detached, "crypto_sign_verify_detached");
            },
            failure);
        // sodium_init returns a negative value on failure; the null result and its message are
        // cached, so a failed initialisation is not retried.
        if (s && init() < 0) {
            failure = "the signature library could not be initialised";
            // The cast gives both returns of the lambda the same type, so its return type can be
            // deduced.
            return static_cast<const SodiumApi*>(nullptr);
        }
        return s;
    }();
    if (!api && error) *error = failure;
    return api;
}

}  // namespace shell::update::detail
