// The generator refuses broken inputs: each case copies config/, breaks one
// thing and runs the real tool, which must fail with a line naming the fault.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Outcome {
    int status;
    std::string output;
};

Outcome run(const std::string& command) {
    // Status -1 stands for a command that could not be started or did not exit normally.
    Outcome r{-1, {}};
    // Merges standard error into the captured output, so messages printed on either stream are
    // searched.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    // Only a normal exit yields a status; a child killed by a signal also gives -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Standard Base64 with '=' padding, used to build pubkey settings: each 3-byte group gives four
// characters, so 2 bytes give three characters and one '=', and 42 bytes give 56 characters.
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        // Padding marks the bytes missing from the last group.
        out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[n & 63] : '=';
    }
    return out;
}

class GenContext : public ::testing::Test {
protected:
    // Gives each test its own directory, named by process id and test name, holding fresh copies
    // of config/ and the manifests, so edits never touch the source tree and parallel runs do not
    // collide.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-gen-context-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers, including any earlier out/ directory, so calling SetUp again resets to
        // the unchanged inputs.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy(fs::path(QV_SOURCE_DIR) / "config", dir_ / "config", fs::copy_options::recursive);
        fs::copy(fs::path(QV_SOURCE_DIR) / "src/shell/acl/manifests", dir_ / "manifests", fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Loads a JSON file from the copy, applies change and writes it back with two-space indenting;
    // nlohmann::json objects keep keys sorted, so key order may change but content only as change
    // says.
    void edit_json(const fs::path& rel, const std::function<void(json&)>& change) {
        fs::path p = dir_ / rel;
        std::ifstream in(p);
        json j = json::parse(in);
        change(j);
        std::ofstream(p, std::ios::trunc) << j.dump(2);
    }

    // Runs the real generator on the copied inputs and returns its status and combined output.
    Outcome generate() {
        return run(std::string(QV_GEN_CONTEXT) + " --config-dir " + (dir_ / "config").string() + " --manifests-dir " +
                   (dir_ / "manifests").string() + " --out-dir " + (dir_ / "out").string());
    }

    fs::path dir_;
};

TEST_F(GenContext, UnchangedInputsGenerate) {
    Outcome r = generate();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "out/quorvale/app_context_data.h"));
    EXPECT_TRUE(fs::exists(dir_ / "out/quorvale/app_context_data.cpp"));
}

TEST_F(GenContext, BrokenConfigurationFailsTheBuild) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
    };
    // Each case breaks one setting in the copied quorvale.json: an http updater endpoint, pubkeys
    // that are too short, not Base64, one line long, 41 bytes or of an unknown tag, a policy with
    // ten or swapped directives, 'none' with another source, an unknown placeholder, versions that
    // differ or are not semantic, swapped icons and a command listed twice.
    const Case cases[] = {
        {"http endpoint",
         [](json& c) { c["plugins"]["updater"]["endpoints"] = {"http://{updateHost}/desktop-latest/latest.json"}; },
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"short key", [](json& c) { c["plugins"]["updater"]["pubkey"] = "RWQ="; },
         "the public key file must have two lines, a comment and the key, found 1"},
        {"key not Base64", [](json& c) { c["plugins"]["updater"]["pubkey"] = "not Base64!"; },
         "updater pubkey: the public key setting is not Base64: Invalid symbol 32, offset 3."},
        {"key file of one line",
         [](json& c) { c["plugins"]["updater"]["pubkey"] = base64("untrusted comment: minisign public key 1\n"); },
         "updater pubkey: the public key file must have two lines, a comment and the key, found 1"},
        {"key line of 41 bytes",
         [](json& c) { c["plugins"]["updater"]["pubkey"] = base64("c\n" + base64("Ed" + std::string(39, 'k')) + "\n"); },
         "updater pubkey: the public key line must decode to 42 bytes, found 41"},
        {"key of an unknown algorithm",
         [](json& c) { c["plugins"]["updater"]["pubkey"] = base64("c\n" + base64("Xy" + std::string(40, 'k')) + "\n"); },
         "updater pubkey: the public key's algorithm is unknown: tag \\x58\\x79, expected \"Ed\" (Ed25519)"},
        {"ten directives", [](json& c) { c["security"]["csp"].erase(10); }, "eleven directives"},
        {"directives swapped",
         [](json& c) { std::swap(c["security"]["csp"][0], c["security"]["csp"][1]); }, "eleven directives"},
        {"none with company",
         [](json& c) { c["security"]["csp"][8] = {"object-src", "'none'", "'self'"}; }, "'none' must stand alone"},
        {"unknown placeholder", [](json& c) { c["security"]["csp"][5].push_back("https://{nowhere}"); },
         "unknown placeholder {nowhere}"},
        {"package version", [](json& c) { c["package"]["version"] = "0.1.298"; }, "differs from the version"},
        {"not semver", [](json& c) { c["version"] = c["package"]["version"] = "0.1"; }, "not a semantic version"},
        {"icon order",
         [](json& c) { std::swap(c["bundle"]["icons"][0], c["bundle"]["icons"][1]); }, "first packaging icon"},
        {"command twice", [](json& c) { c["commands"].push_back("configure_mcp"); }, "listed twice"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so the breaks do not accumulate.
        SetUp();
        edit_json("config/quorvale.json", c.change);
        Outcome r = generate();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        // Every failure line must begin with the "[quorvale] " prefix.
        EXPECT_EQ(r.output.rfind("[quorvale] ", 0), 0u) << c.name;
    }
}

// A key made by Debian's minisign writes "public key <ID>" with no colon
// (113 bytes); it builds, as does the configuration's own 114-byte file.
TEST_F(GenContext, KeyFileOfDebiansMinisignBuilds) {
    // The tool prints the key id without leading zeros; retry until it has
    // sixteen digits, the common 113-byte file.
    fs::path pub = dir_ / "release.pub", sec = dir_ / "release.sec";
    std::string file;
    // Generates keys until the public key file is 113 bytes, giving up after 64 tries.
    for (int i = 0; i < 64 && file.size() != 113; ++i) {
        // -W makes a key without a password and -f overwrites the previous pair; stdin from
        // /dev/null keeps the tool from waiting on input.
        Outcome g = run("minisign -G -W -f -p " + pub.string() + " -s " + sec.string() + " </dev/null");
        ASSERT_EQ(g.status, 0) << g.output;
        std::ifstream in(pub, std::ios::binary);
        file.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    ASSERT_EQ(file.size(), 113u);
    // Confirms this file uses the form without the colon.
    ASSERT_EQ(file.find("public key:"), std::string::npos);
    edit_json("config/quorvale.json", [&](json& c) { c["plugins"]["updater"]["pubkey"] = base64(file); });
    Outcome r = generate();
    EXPECT_EQ(r.status, 0) << r.output;
    // Any comment length builds: a shorter key id or a longer comment gives
    // another setting length, not another key.
    edit_json("config/quorvale.json", [&](json& c) {
        // A 60-character comment line with a valid 42-byte Ed key line and no final line feed must
        // also build.
        c["plugins"]["updater"]["pubkey"] = base64(std::string(60, 'c') + "\n" + base64("Ed" + std::string(40, 'k')));
    });
    Outcome longer = generate();
    EXPECT_EQ(longer.status, 0) << longer.output;
}

TEST_F(GenContext, BrokenCapabilityOrManifestFailsTheBuild) {
    // A known manifest with an unknown permission in a capability.
    edit_json("config/capabilities/local-app.json", [](json& c) { c["permissions"].push_back("dialog:allow-shout"); });
    Outcome r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("unknown permission dialog:allow-shout"), std::string::npos) << r.output;

    SetUp();
    // A permission whose manifest does not exist.
    edit_json("config/capabilities/cloud-pages.json", [](json& c) { c["permissions"].push_back("nowhere:default"); });
    r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("unknown manifest \"nowhere\""), std::string::npos) << r.output;

    SetUp();
    // A manifest whose own default set names a permission it does not define.
    edit_json("manifests/core-window.json", [](json& m) { m["default"].push_back("allow-fly"); });
    r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("default set names unknown permission allow-fly"), std::string::npos) << r.output;
}

TEST_F(GenContext, IconWithoutTransparentGroundIsRefused) {
    // An opaque 32 x 32 picture in place of the mark.
    fs::path icon = dir_ / "config/icons/32x32.png";
    // Replaces the 32 x 32 icon with one fully opaque in the mark's colour, so the ground check
    // fails.
    Outcome c = run("convert -size 32x32 xc:'#5E1DD9' PNG32:" + icon.string());
    ASSERT_EQ(c.status, 0) << c.output;
    Outcome r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("the ground is not transparent"), std::string::npos) << r.output;

    // A fully transparent picture of the wrong size, so the size check fails on its own.
    c = run("convert -size 16x16 xc:none PNG32:" + icon.string());
    ASSERT_EQ(c.status, 0) << c.output;
    r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("expected a 32 x 32 picture"), std::string::npos) << r.output;
}

}  // namespace
