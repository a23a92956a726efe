// The key-file parser shared by the generator and the updater: the files that
// minisign tools write in the wild, and the refusal of anything else.
#include "fixtures.h"
#include "shell/update/base64.h"
#include "shell/update/minisign_key.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace shell::update;
using namespace qv_update_test;

namespace {

// "Ed" + 8-byte id + 32-byte key, in the key line's Base64.
std::string key_line(std::string tag = "Ed", size_t total = 42) {
    std::string raw = tag;
    for (size_t i = raw.size(); i < total; ++i) raw += static_cast<char>(i);
    return base64(raw);
}

}  // namespace

TEST(Base64, DecodesStrictStandardForm) {
    EXPECT_EQ(base64_decode("aGVsbG8=").value(), "hello");
    EXPECT_EQ(base64_decode("aGVsbG8h").value(), "hello!");
    EXPECT_EQ(base64_decode("").value(), "");
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"aGVs-G8=", "Invalid symbol 45, offset 4."},
        {"aGVsbG8", "Invalid input length."},
        {"aGVsbG8\n", "Invalid symbol 10, offset 7."},
        {"aG=sbG8=", "Invalid padding."},
        {"aGVsbG9=", "Invalid last symbol 57, offset 6."},  // non-zero bits under the padding
        {"aGVsbA===", "Invalid padding."},
    };
    for (const Case& c : cases) {
        auto r = base64_decode(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.text) << c.in;
    }
}

TEST(MinisignKey, ReadsWhatTheToolsWrite) {
    char tmpl[] = "/tmp/qv-key-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    std::string dir = tmpl;
    // Debian's minisign: "public key <ID>" without a colon, 113 bytes.
    // The tool prints the id without leading zeros (112 bytes for one in
    // sixteen keys); take a key with sixteen digits.
    KeyPair debian = make_key_pair(dir, "debian");
    for (int i = 0; i < 64 && debian.pub_file.size() != 113; ++i) debian = make_key_pair(dir, "debian");
    EXPECT_EQ(debian.pub_file.size(), 113u);
    EXPECT_EQ(debian.pub_file.find("public key:"), std::string::npos);
    EXPECT_EQ(debian.setting().size(), 152u);
    auto k = parse_public_key_setting(debian.setting());
    ASSERT_TRUE(k) << k.error();

    // The configuration's key has "public key: <ID>" and is 114 bytes.
    std::string config = read_file(std::string(QV_SOURCE_DIR) + "/config/quorvale.json");
    size_t at = config.find("\"pubkey\": \"") + 11;
    std::string setting = config.substr(at, config.find('"', at) - at);
    auto c = parse_public_key_setting(setting);
    ASSERT_TRUE(c) << c.error();
    auto file = base64_decode(setting);
    EXPECT_EQ(file->size(), 114u);

    // Any comment, and no final line feed.
    auto bare = parse_public_key_file("x\n" + key_line());
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->key_id[0], 2);
    EXPECT_EQ(bare->key[0], 10);
    EXPECT_TRUE(parse_public_key_file("\n" + key_line() + "\n"));
    ::system(("rm -rf " + shell_quote(dir)).c_str());
}

TEST(MinisignKey, RefusesAnythingElseNamingTheFault) {
    struct Case {
        const char* name;
        std::string setting;
        std::string text;
    } cases[] = {
        {"setting not Base64", "dW50cnVzdGVk!", "the public key setting is not Base64: Invalid symbol 33, offset 12."},
        {"one line", base64("untrusted comment: minisign public key 1\n"),
         "the public key file must have two lines, a comment and the key, found 1"},
        {"three lines", base64("c\n" + key_line() + "\nmore\n"),
         "the public key file must have two lines, a comment and the key, found 3"},
        {"key line not Base64", base64("c\nRWQ*\n"), "the public key line is not Base64: Invalid symbol 42, offset 3."},
        {"41 bytes", base64("c\n" + key_line("Ed", 41) + "\n"), "the public key line must decode to 42 bytes, found 41"},
        {"unknown algorithm", base64("c\n" + key_line("ED") + "\n"),
         "the public key's algorithm is unknown: tag \\x45\\x44, expected \"Ed\" (Ed25519)"},
        {"not UTF-8", base64("\xff\xfe\n" + key_line() + "\n"), ""},
    };
    for (const Case& c : cases) {
        auto r = parse_public_key_setting(c.setting);
        ASSERT_FALSE(r) << c.name;
        if (c.text.empty())
            EXPECT_EQ(r.error(), not_utf8_text(c.setting)) << c.name;
        else
            EXPECT_EQ(r.error(), c.text) << c.name;
    }
    EXPECT_NE(not_utf8_text("QUJD").find("`QUJD`"), std::string::npos);
}
