/*
 * Builds the inputs of the updater tests. Commands go through run, which captures standard output
 * and error together, with each variable argument wrapped by shell_quote. Keys and signatures come
 * from the minisign command line; make_key_pair must run first, since sign reads the secret key
 * file it leaves on disk. make_tar_gz writes a gzip-compressed tar into a string through
 * libarchive, taking entries such as those from bundle_entries.
 */
#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv_update_test {

// Output is read in 4096-byte blocks until fread returns 0; a failed popen or a command ended by a
// signal leaves status -1.
Run run(const std::string& command) {
    Run r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    // Truncates an existing file; chmod afterwards sets the mode exactly, whatever the umask and
    // whatever mode the file had before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string base64(const std::string& bytes) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    // The encoded length counts the terminating zero: 3 bytes give 4 characters plus 1.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

KeyPair make_key_pair(const std::string& dir, const std::string& name) {
    KeyPair k{dir + "/" + name + ".pub", dir + "/" + name + ".sec", {}};
    // -W makes a key without a password and -f overwrites earlier files of that name; standard
    // input is /dev/null so minisign cannot wait for an answer.
    Run r = run("minisign -G -W -f -p " + shell_quote(k.pub_path) + " -s " + shell_quote(k.sec_path) + " </dev/null");
    if (r.status != 0) throw std::runtime_error("minisign -G: " + r.output);
    k.pub_file = read_file(k.pub_path);
    return k;
}

std::string sign(const KeyPair& key, const std::string& data, const std::string& dir, bool legacy,
                 const std::string& trusted) {
    // Every call reuses these two names in dir, so a later signature in the same folder overwrites
    // the earlier one.
    std::string file = dir + "/signed-data", sig = dir + "/signed-data.minisig";
    write_file(file, data);
    Run r = run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(key.sec_path) + " -m " +
                shell_quote(file) + " -x " + shell_quote(sig) + " -t " + shell_quote(trusted) + " </dev/null");
    if (r.status != 0) throw std::runtime_error("minisign -S: " + r.output);
    return base64(read_file(sig));
}

std::string make_tar_gz(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // The write callback appends each block to out and reports it fully written; no open or close
    // callback is needed.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const Entry& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        // A fixed time; the install test checks that the installed bundle's time is well after it.
        archive_entry_set_mtime(en, 1700000000, 0);
        switch (e.kind) {
            case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
            case 'l':
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.target.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.target.c_str());
                break;
            case 'p': archive_entry_set_filetype(en, AE_IFIFO); break;
            // Any other kind, 'f' included, is a regular file sized by its content; links, folders
            // and FIFOs get no size.
            default:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        }
        // Permissions are stored as given, set-user-id bits included.
        archive_entry_set_perm(en, e.perm);
        if (archive_write_header(a, en) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.kind == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    // Closing flushes the gzip trailer into out, so it must come before the string is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The executable script prints the marker with a newline, while version.txt holds the marker
// alone; folder entries end in '/'.
std::vector<Entry> bundle_entries(const std::string& top, const std::string& marker) {
    return {
        {top + "/", 'd', "", "", 0755},
        {top + "/Contents/", 'd', "", "", 0755},
        {top + "/Contents/MacOS/", 'd', "", "", 0755},
        {top + "/Contents/MacOS/quorvale", 'f', "#!/bin/sh\necho " + marker + "\n", "", 0755},
        {top + "/Contents/Resources/", 'd', "", "", 0755},
        {top + "/Contents/Resources/version.txt", 'f', marker, "", 0644},
    };
}

}  // namespace qv_update_test
