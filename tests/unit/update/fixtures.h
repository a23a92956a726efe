// Fixtures of the updater tests: key pairs and signatures made by the minisign
// tool at test time, release archives written with libarchive (so hostile
// entries can be made exactly), and small file helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qv_update_test {

struct Run {
    int status = -1;  // exit status, -1 when it did not exit
    std::string output;
};
Run run(const std::string& command);  // through /bin/sh, standard error included

std::string shell_quote(const std::string& s);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
std::string base64(const std::string& bytes);

// A key pair made by `minisign -G -W` in `dir`.
struct KeyPair {
    std::string pub_path, sec_path;
    std::string pub_file;  // the public key file's bytes
    std::string setting() const { return base64(pub_file); }
};
KeyPair make_key_pair(const std::string& dir, const std::string& name);

// The setting-form signature text of `data` by `key`: `minisign -S`
// (prehashed) or, with `legacy`, `minisign -S -l`; `trusted` is the trusted
// comment.
std::string sign(const KeyPair& key, const std::string& data, const std::string& dir, bool legacy = false,
                 const std::string& trusted = "release");

// One archive entry; `kind` is 'f' (file), 'd' (folder), 'l' (symbolic link,
// `target` its target), 'h' (hard link to `target`).
struct Entry {
    Entry(std::string p, char k = 'f', std::string c = "", std::string t = "", mode_t m = 0644)
        : path(std::move(p)), kind(k), content(std::move(c)), target(std::move(t)), perm(m) {}
    std::string path;
    char kind = 'f';
    std::string content;
    std::string target;
    mode_t perm = 0644;
};
std::string make_tar_gz(const std::vector<Entry>& entries);

// A minimal bundle layout under the top folder `top`.
std::vector<Entry> bundle_entries(const std::string& top, const std::string& marker);

}  // namespace qv_update_test
