// Signatures made by Debian's minisign at test time (prehashed by default,
// legacy with -l), checked over the whole archive.
#include "fixtures.h"
#include "shell/update/base64.h"
#include "shell/update/minisign_key.h"
#include "shell/update/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <unistd.h>

using namespace shell::update;
using namespace qv_update_test;

namespace {

// Builds one temporary folder and two key pairs once for the whole suite, in SetUpTestSuite, and
// holds them through static pointers. Tests therefore share keys instead of generating them each
// time.
class Signature : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qv-sig-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = new std::string(tmpl);
        key_ = new KeyPair(make_key_pair(*dir_, "release"));
        other_ = new KeyPair(make_key_pair(*dir_, "other"));
    }
    // Removing the folder also removes both key pairs' files, secret halves included.
    static void TearDownTestSuite() { ::system(("rm -rf " + shell_quote(*dir_)).c_str()); }

    // The signature file's lines, changed by `edit`, back in setting form.
    static std::vector<std::string> lines_of(const std::string& sig) {
        // Decodes the signature setting and splits it at each line feed. The file's final line
        // feed yields no trailing empty line, so a four-line file gives four entries.
        std::string file = base64_decode(sig).value();
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < file.size()) {
            size_t nl = file.find('\n', start);
            lines.push_back(file.substr(start, nl - start));
            start = nl + 1;
        }
        return lines;
    }
    // Applies `edit` to the split lines, then re-joins them, each with a line feed, and
    // re-encodes. Untouched lines stay byte-identical, so each case breaks exactly one thing.
    static std::string edited(const std::string& sig, const std::function<void(std::vector<std::string>&)>& edit) {
        std::vector<std::string> lines = lines_of(sig);
        edit(lines);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return base64(out);
    }

    static inline std::string* dir_;
    static inline KeyPair* key_;
    static inline KeyPair* other_;
    // Built again for each test object, from a bundle marked version 0.1.300.
    const std::string archive_ = make_tar_gz(bundle_entries("Quorvale.app", "0.1.300"));
};

TEST_F(Signature, BothKindsVerify) {
    for (bool legacy : {false, true}) {
        std::string sig = sign(*key_, archive_, *dir_, legacy);
        // The decoded second line begins with the algorithm tag: "ED" when prehashed, "Ed" in
        // legacy mode. Both must verify against the same public key.
        EXPECT_EQ(base64_decode(lines_of(sig).at(1))->substr(0, 2), legacy ? "Ed" : "ED");
        auto r = verify_minisign(archive_, sig, key_->setting());
        EXPECT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
    }
}

TEST_F(Signature, FaultsGiveTheirTexts) {
    const std::string sig = sign(*key_, archive_, *dir_);
    std::string changed = archive_;
    // Flips the lowest bit of the middle byte, so the data differs from the signed archive in one
    // bit.
    changed[changed.size() / 2] ^= 1;
    // set_line(i, v) returns an edit that replaces line i with v; at() throws if that line does
    // not exist.
    auto set_line = [](size_t i, std::string v) { return [i, v](std::vector<std::string>& l) { l.at(i) = v; }; };
    const std::string sig_bytes = base64_decode(lines_of(sig).at(1)).value();
    std::string unknown_tag = sig_bytes;
    // Byte 1 of the decoded signature line is the tag's second letter. Replacing it with 'x' gives
    // a tag the verifier does not support.
    unknown_tag[1] = 'x';
    struct Case {
        const char* name;
        std::string data, sig, key, text;
    } cases[] = {
        {"one byte changed", changed, sig, key_->setting(), "The signature verification failed"},
        {"legacy, one byte changed", changed, sign(*key_, archive_, *dir_, true), key_->setting(),
         "The signature verification failed"},
        {"another key", archive_, sign(*other_, archive_, *dir_), key_->setting(),
         "The signature was created with a different key than the one provided"},
        {"broken Base64", archive_, sig.substr(0, 10) + "*" + sig.substr(11), key_->setting(),
         "Invalid symbol 42, offset 10."},
        {"three lines", archive_, edited(sig, [](auto& l) { l.pop_back(); }), key_->setting(),
         "Invalid encoding in minisign data"},
        {"five lines", archive_, edited(sig, [](auto& l) { l.push_back(""); }), key_->setting(),
         "Invalid encoding in minisign data"},
        {"73-byte line 2", archive_, edited(sig, set_line(1, base64(sig_bytes.substr(0, 73)))), key_->setting(),
         "Invalid encoding in minisign data"},
        {"line 3 without its prefix", archive_, edited(sig, set_line(2, "comment: release")), key_->setting(),
         "Invalid encoding in minisign data"},
        {"63-byte line 4", archive_, edited(sig, set_line(3, base64(std::string(63, 'a')))), key_->setting(),
         "Invalid encoding in minisign data"},
        {"unknown tag", archive_, edited(sig, set_line(1, base64(unknown_tag))), key_->setting(),
         "This signature algorithm is not supported by this implementation"},
        {"trusted comment changed", archive_, edited(sig, set_line(2, "trusted comment: other")), key_->setting(),
         "The signature verification failed"},
        {"not UTF-8", archive_, base64("\xff\n"), key_->setting(), not_utf8_text(base64("\xff\n"))},
    };
    // Every case must fail with exactly its text. Structural faults (line count, decoded lengths,
    // a missing "trusted comment: " prefix) share one text. A changed trusted comment fails as a
    // verification failure, because minisign's global signature covers the trusted comment.
    for (const Case& c : cases) {
        auto r = verify_minisign(c.data, c.sig, c.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}

}  // namespace
