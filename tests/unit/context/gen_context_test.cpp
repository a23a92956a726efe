// The generator refuses broken inputs: each case copies config/, breaks one
// thing and runs the real tool, which must fail with a line naming the fault.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
    Outcome r{-1, {}};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class GenContext : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv-gen-context-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy(fs::path(QV_SOURCE_DIR) / "config", dir_ / "config", fs::copy_options::recursive);
        fs::copy(fs::path(QV_SOURCE_DIR) / "src/shell/acl/manifests", dir_ / "manifests", fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void edit_json(const fs::path& rel, const std::function<void(json&)>& change) {
        fs::path p = dir_ / rel;
        std::ifstream in(p);
        json j = json::parse(in);
        change(j);
        std::ofstream(p, std::ios::trunc) << j.dump(2);
    }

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
    const Case cases[] = {
        {"http endpoint",
         [](json& c) { c["plugins"]["updater"]["endpoints"] = {"http://{updateHost}/desktop-latest/latest.json"}; },
         "The configured updater endpoint must use a secure protocol like `https`."},
        {"short key", [](json& c) { c["plugins"]["updater"]["pubkey"] = "RWQ="; }, "expected 152 characters"},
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
        SetUp();
        edit_json("config/quorvale.json", c.change);
        Outcome r = generate();
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
        EXPECT_EQ(r.output.rfind("[quorvale] ", 0), 0u) << c.name;
    }
}

TEST_F(GenContext, BrokenCapabilityOrManifestFailsTheBuild) {
    edit_json("config/capabilities/local-app.json", [](json& c) { c["permissions"].push_back("dialog:allow-shout"); });
    Outcome r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("unknown permission dialog:allow-shout"), std::string::npos) << r.output;

    SetUp();
    edit_json("config/capabilities/cloud-pages.json", [](json& c) { c["permissions"].push_back("nowhere:default"); });
    r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("unknown manifest \"nowhere\""), std::string::npos) << r.output;

    SetUp();
    edit_json("manifests/core-window.json", [](json& m) { m["default"].push_back("allow-fly"); });
    r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("default set names unknown permission allow-fly"), std::string::npos) << r.output;
}

TEST_F(GenContext, IconWithoutTransparentGroundIsRefused) {
    // An opaque 32 x 32 picture in place of the mark.
    fs::path icon = dir_ / "config/icons/32x32.png";
    Outcome c = run("convert -size 32x32 xc:'#5E1DD9' PNG32:" + icon.string());
    ASSERT_EQ(c.status, 0) << c.output;
    Outcome r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("the ground is not transparent"), std::string::npos) << r.output;

    c = run("convert -size 16x16 xc:none PNG32:" + icon.string());
    ASSERT_EQ(c.status, 0) << c.output;
    r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("expected a 32 x 32 picture"), std::string::npos) << r.output;
}

}  // namespace
