// locate_node's rules over a candidate list of temporary files.
#include "sidecar/node_lookup.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace qv::sidecar;

using namespace sidecar_test;

namespace {

// The exact text locate_node_among returns when no candidate exists and the override variable is
// unset; later cases compare against it byte for byte.
const std::string kNotFound =
    "Node.js wasn't found in any of the usual locations. Tried Homebrew kegs (node@22, node@20) and the bare "
    "/usr/local/bin/node + /opt/homebrew/bin/node symlinks. Install Node 20+ \xE2\x80\x94 `brew install node@22` "
    "\xE2\x80\x94 and try again. Or set QUORVALE_NODE_PATH to your node binary's absolute path.";

// Clears the override variable before and after each test, so a value from the caller's
// environment or from an earlier case cannot steer the lookup. touch creates a real file in the
// temporary folder; at only builds the path, so that file stays absent.
struct Lookup : ::testing::Test {
    TempDir dir;
    void SetUp() override { ::unsetenv("QUORVALE_NODE_PATH"); }
    void TearDown() override { ::unsetenv("QUORVALE_NODE_PATH"); }
    std::string touch(const std::string& name) {
        std::string p = dir.path() + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n";
        return p;
    }
    std::string at(const std::string& name) { return dir.path() + "/" + name; }
};

// Passes the paths to locate_node_among in the given order; the string_views point into the
// initializer list, which lives until the call returns.
shell::Result<std::string> among(std::initializer_list<std::string> c) {
    std::vector<std::string_view> v(c.begin(), c.end());
    return locate_node_among(v);
}

}  // namespace

// Both versioned locations of node@22 come before node@20, and all versioned paths come before the
// bare links.
TEST_F(Lookup, BuiltInListOrder) {
    auto list = node_candidates();
    std::vector<std::string_view> expect = {
        "/opt/homebrew/opt/node@22/bin/node", "/usr/local/opt/node@22/bin/node", "/opt/homebrew/opt/node@20/bin/node",
        "/usr/local/opt/node@20/bin/node",    "/opt/homebrew/bin/node",          "/usr/local/bin/node",
        "/usr/bin/node"};
    EXPECT_EQ(std::vector<std::string_view>(list.begin(), list.end()), expect);
    // Pins the message's byte length, so any edit to its text also shows up here.
    EXPECT_EQ(kNotFound.size(), 284u);
}

TEST_F(Lookup, FirstExistingCandidateWinsAndDanglingLinksAreSkipped) {
    std::string keg22_local = touch("usr-local-node22");
    std::string keg20_brew = touch("brew-node20");
    std::string bare = touch("usr-local-bin-node");
    // A link to a path that is never created; because its target does not exist, it must count as
    // missing.
    ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), at("dangling").c_str()), 0);
    // node@22 under /usr/local beats node@20 under /opt/homebrew: version first.
    auto r = among({at("brew-node22"), keg22_local, keg20_brew, bare});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, keg22_local);
    r = among({at("dangling"), at("missing"), bare});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, bare);
    // With only absent entries, the call fails with the not-found text.
    r = among({at("dangling"), at("missing")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNotFound);
}

TEST_F(Lookup, OverrideIsTheOnlyCandidate) {
    std::string real = touch("real-node");
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {real, true},
        {dir.path(), true},  // a folder counts: only existence is tested
        {at("missing"), false},
        {"", false},
    };
    // The candidate list always holds a real file, so each result comes from the override alone: a
    // failing override is reported with its value instead of falling back. An empty value counts
    // as set.
    for (auto& c : cases) {
        ::setenv("QUORVALE_NODE_PATH", c.value.c_str(), 1);
        auto r = among({real});
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.value;
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.ok()) << c.value;
            EXPECT_EQ(r.error(), "QUORVALE_NODE_PATH points at a missing file: " + c.value);
        }
    }
    // A value that is not UTF-8 counts as unset.
    ::setenv("QUORVALE_NODE_PATH", "\xff", 1);
    auto r = among({real});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, real);
}
