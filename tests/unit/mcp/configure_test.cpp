// The whole command, with a home folder and a resource folder of its own, and
// the bundled MCP server built and checked for real.
#include "mcp/configure.h"

#include "shell/process/line_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace qv::mcp;

namespace {

namespace fs = std::filesystem;
using mcp_test::make_dirs;
using mcp_test::read_bytes;
using mcp_test::TempDir;
using mcp_test::write_bytes;

// The verification result expected from the three_tools.cjs fixture: the server answered and
// reported three tools.
const shell::Json kVerified3 = {{"ok", true}, {"toolCount", 3}};

// A resource folder whose MCP server is a fixture, a home folder, and the environment pointing at both.
struct World {
    // Each World has its own resource and home folders, which are removed with it.
    TempDir resources, home;
    // The script path the command looks for under the resource folder. The constructor makes it a
    // link to a fixture.
    std::string script = resources / "resources/mcp-local/server.cjs";
    // Members are destroyed in reverse order of declaration, so these three ScopedEnv members end
    // before the two folders are removed.
    mcp_test::ScopedEnv home_env{"HOME", home.path()};
    // USERPROFILE gets nullopt rather than a path, so only HOME carries the World's home folder.
    mcp_test::ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    mcp_test::ScopedEnv node_env{"QUORVALE_NODE_PATH", mcp_test::kNode};

    // The fixture stands in for the bundled server. Passing another name, such as
    // exits_at_once.cjs, changes how verification turns out.
    explicit World(const std::string& fixture = "three_tools.cjs") {
        make_dirs(resources / "resources/mcp-local");
        fs::create_symlink(mcp_test::kFixtures + "/" + fixture, script);
    }
    // Creating the three detection folders makes every target report installed. Without them each
    // target reports installed false and nothing is written.
    void install_all() {
        make_dirs(home / "Library/Application Support/Claude");
        make_dirs(home / ".claude");
        make_dirs(home / ".cursor");
    }
    // These paths match those that build_targets derives from the home folder.
    std::string desktop_config() { return home / "Library/Application Support/Claude/claude_desktop_config.json"; }
    std::string code_config() { return home / ".claude.json"; }
    std::string cursor_config() { return home / ".cursor/mcp.json"; }
};

// The bytes of a fresh file for the given script. The typed form adds "type": "stdio" after
// "command", the same key order a fresh write produces.
std::string fresh_file(const std::string& script, bool typed) {
    return "{\n  \"mcpServers\": {\n    \"quorvale\": {\n      \"args\": [\n        \"" + script +
           "\"\n      ],\n      \"command\": \"/usr/bin/node\"" + (typed ? ",\n      \"type\": \"stdio\"" : "") +
           "\n    }\n  }\n}";
}

// Each block fails before any target is touched: an error in place of the resource folder, a
// missing script, a missing node file, and an empty HOME. No configuration file appears in any of
// them.
TEST(ConfigureMcp, WholeCallFailuresTouchNothing) {
    {
        World s;
        s.install_all();
        // configure_mcp_in also accepts an error result in place of the resource folder, and puts
        // its text after a fixed prefix.
        auto r = configure_mcp_in(shell::err("no bundle"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "could not determine the application's resource folder: no bundle");
        EXPECT_FALSE(fs::exists(s.cursor_config()));
    }
    {
        World s;
        s.install_all();
        // Removing the link leaves the resource folder without a server script.
        fs::remove(s.script);
        auto r = configure_mcp_in(s.resources.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Bundled MCP server not found at " + s.script + ". Did prepare-resources run before the build?");
        EXPECT_FALSE(fs::exists(s.cursor_config()));
    }
    {
        World s;
        s.install_all();
        // This inner ScopedEnv overrides the World's node path for this block only.
        mcp_test::ScopedEnv node("QUORVALE_NODE_PATH", s.home / "no-node");
        auto r = configure_mcp_in(s.resources.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "QUORVALE_NODE_PATH points at a missing file: " + s.home / "no-node");
        EXPECT_FALSE(fs::exists(s.cursor_config()));
    }
    {
        World s;
        // HOME is empty, and USERPROFILE was given no value by the World, so no home folder can be
        // found.
        mcp_test::ScopedEnv home("HOME", "");
        auto r = configure_mcp_in(s.resources.path());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Couldn't resolve $HOME / %USERPROFILE%.");
    }
}

// With no detection folder present, nothing is written, yet verification still runs and succeeds.
TEST(ConfigureMcp, NothingInstalledStillVerifies) {
    World s;
    auto r = configure_mcp_in(s.resources.path());
    ASSERT_TRUE(r.ok()) << r.error();
    // A server record carries "path" only when it was written, so records for clients that aren't
    // installed have just client, installed and written.
    const shell::Json expected = {
        {"anyWritten", false},
        {"note", std::string(kMcpSetupNote)},
        {"serverName", "quorvale"},
        {"servers",
         {{{"client", "Claude Desktop"}, {"installed", false}, {"written", false}},
          {{"client", "Claude Code"}, {"installed", false}, {"written", false}},
          {{"client", "Cursor"}, {"installed", false}, {"written", false}}}},
        {"verification", kVerified3}};
    EXPECT_EQ(*r, expected);
    // Pins the note at 170 bytes.
    EXPECT_EQ(kMcpSetupNote.size(), 170u);
    // Keys reach the page in byte order.
    EXPECT_EQ(r->dump().rfind("{\"anyWritten\":false,\"note\":", 0), 0u);
    EXPECT_FALSE(fs::exists(s.home / ".claude.json"));
}

TEST(ConfigureMcp, ThreeInstalledOnlyTheSecondFails) {
    World s;
    s.install_all();
    // A top-level array makes only the second target fail. The other two are still written, and
    // anyWritten is true.
    write_bytes(s.code_config(), "[]");
    auto r = configure_mcp_in(s.resources.path());
    ASSERT_TRUE(r.ok()) << r.error();
    const shell::Json expected_servers = {
        {{"client", "Claude Desktop"}, {"installed", true}, {"path", s.desktop_config()}, {"written", true}},
        {{"client", "Claude Code"},
         {"error", s.code_config() + " top-level isn't a JSON object"},
         {"installed", true},
         {"written", false}},
        {{"client", "Cursor"}, {"installed", true}, {"path", s.cursor_config()}, {"written", true}}};
    // The failed target reports error in place of path and still shows installed as true.
    EXPECT_EQ((*r)["servers"], expected_servers);
    EXPECT_EQ((*r)["anyWritten"], true);
    EXPECT_EQ((*r)["verification"], kVerified3);
    EXPECT_EQ(read_bytes(s.desktop_config()), fresh_file(s.script, false));
    // The rejected file keeps its bytes exactly.
    EXPECT_EQ(read_bytes(s.code_config()), "[]");
    EXPECT_EQ(read_bytes(s.cursor_config()), fresh_file(s.script, false));
}

TEST(ConfigureMcp, ClaudeCodeGetsTheTypedEntryAndTwoRunsAreIdentical) {
    World s;
    s.install_all();
    // The legacy quorvale-local entry must be removed, and the unrelated entry x kept.
    write_bytes(s.cursor_config(), R"({"mcpServers":{"quorvale-local":{"command":"old"},"x":{"command":"y"}}})");
    ASSERT_TRUE(configure_mcp_in(s.resources.path()).ok());
    std::map<std::string, std::optional<std::string>> first;
    // A snapshot of all three files after the first run, compared byte for byte after the second.
    for (const auto& p : {s.desktop_config(), s.code_config(), s.cursor_config()}) first[p] = read_bytes(p);
    // Only the second target's file gets the typed entry.
    EXPECT_EQ(first[s.code_config()], fresh_file(s.script, true));
    EXPECT_EQ(first[s.cursor_config()]->find("quorvale-local"), std::string::npos);

    auto again = configure_mcp_in(s.resources.path());
    ASSERT_TRUE(again.ok());
    for (const auto& [p, bytes] : first) EXPECT_EQ(read_bytes(p), bytes) << p;
    // The second run still reports anyWritten true, even though every file's bytes are unchanged.
    EXPECT_EQ((*again)["anyWritten"], true);
}

TEST(ConfigureMcp, VerificationFailureDoesNotFailTheCall) {
    // This fixture exits at once, so verification finds no tools. The call still succeeds, and the
    // files are still written.
    World s("exits_at_once.cjs");
    s.install_all();
    auto r = configure_mcp_in(s.resources.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["verification"], (shell::Json{{"error", "server started but returned no tools"}, {"ok", false}}));
    EXPECT_EQ((*r)["anyWritten"], true);
}

// ---- the bundled server ----

// Builds the bundled server into `out` (a resource folder); false when the
// npm packages that it bundles are not installed.
bool build_bundled_server(const std::string& out) {
    // QV_SOURCE_DIR is the source root fixed at build time. Building needs both esbuild and the
    // MCP SDK under resources-src/node_modules.
    const std::string src = std::string(QV_SOURCE_DIR) + "/resources-src";
    if (!fs::exists(src + "/node_modules/.bin/esbuild") || !fs::exists(src + "/node_modules/@modelcontextprotocol/sdk"))
        return false;
    // Both paths are put in single quotes for bash, so blanks in them survive.
    std::string cmd = "bash '" + src + "/mcp-local/build.sh' '" + out + "/resources/mcp-local'";
    // A non-zero exit is recorded as a test failure. The return value still reports only whether
    // server.cjs appeared.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return fs::exists(out + "/resources/mcp-local/server.cjs");
}

TEST(BundledServer, VerifiedForReal) {
    TempDir resources, home;
    // Skipped rather than failed when the packages are not installed.
    if (!build_bundled_server(resources.path())) GTEST_SKIP() << "npm packages are not installed (scripts/install-deps)";
    mcp_test::ScopedEnv home_env("HOME", home.path());
    mcp_test::ScopedEnv node_env("QUORVALE_NODE_PATH", mcp_test::kNode);
    make_dirs(home / ".claude");
    auto r = configure_mcp_in(resources.path());
    ASSERT_TRUE(r.ok()) << r.error();
    // The real bundled server reports four tools.
    EXPECT_EQ((*r)["verification"], (shell::Json{{"ok", true}, {"toolCount", 4}}));
    // After the call returns, no child process of the test is left running.
    EXPECT_TRUE(mcp_test::child_pids().empty());
}

// Talks to the bundled server as an AI application would, one request at a time.
class McpSession {
public:
    // Starts the script under the test's node with its own HOME, piped stdin and stdout, and
    // stderr discarded. It then completes the initialize handshake before any other request is
    // made.
    McpSession(const std::string& script, const std::string& home) {
        shell::Command cmd;
        cmd.program = mcp_test::kNode;
        cmd.args = {script};
        cmd.env = {{"HOME", home}};
        cmd.in = cmd.out = shell::Stdio::Piped;
        cmd.err = shell::Stdio::Null;
        auto c = shell::spawn_process(cmd);
        EXPECT_TRUE(c.ok()) << c.error();
        child_ = std::move(*c);
        // The pipe ends are moved out of the child. From here on, the reader owns stdout.
        in_ = std::move(*child_.take_stdin());
        reader_.emplace(std::move(*child_.take_stdout()));
        request("initialize", {{"protocolVersion", "2025-03-26"},
                               {"capabilities", shell::Json::object()},
                               {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        // The initialized notification has no id and gets no reply, so it is sent without waiting.
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }
    // Sends one request with a new id, then reads lines until the reply carrying that id. Lines
    // that aren't JSON objects, or carry another id, are skipped. If the stream ends first, the
    // test fails and an empty Json is returned.
    shell::Json request(const std::string& method, shell::Json params) {
        int id = ++next_id_;
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
        std::string line;
        while (reader_->next(line) == shell::ReadStatus::Line) {
            // With exceptions turned off, a bad line gives a discarded value instead of throwing,
            // and the is_object check rejects it.
            auto v = shell::Json::parse(line, nullptr, false);
            if (v.is_object() && v.value("id", -1) == id) return v;
        }
        ADD_FAILURE() << "no reply to " << method;
        return {};
    }
    // The text of a tool call's result, and whether it is an error.
    std::pair<std::string, bool> call(const std::string& tool, shell::Json args) {
        auto r = request("tools/call", {{"name", tool}, {"arguments", std::move(args)}});
        const auto& res = r["result"];
        // Only the first content item's text is taken. isError counts as false when the result
        // doesn't include it.
        return {res["content"][0].value("text", std::string()), res.value("isError", false)};
    }

private:
    // One message per line: the dumped text holds no raw newline, so the appended one ends the
    // message. A short write fails the test.
    void send(const shell::Json& msg) {
        std::string line = msg.dump() + "\n";
        ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    shell::Child child_;
    shell::Fd in_;
    std::optional<shell::LineReader> reader_;
    // Ids start at 1, so the -1 default used in request never matches a reply.
    int next_id_ = 0;
};

// The state file makes project the active project. Reads must stay inside it and refuse paths that
// lead outside, whether through "..", an absolute path, or a link.
TEST(BundledServer, ToolsStayInsideTheActiveProject) {
    TempDir resources, home, outside;
    if (!build_bundled_server(resources.path())) GTEST_SKIP() << "npm packages are not installed (scripts/install-deps)";
    const std::string project = home / "projects/atlas";
    make_dirs(project + "/src");
    write_bytes(project + "/README.md", "# Atlas\n");
    write_bytes(project + "/src/main.ts", "console.log(1);\n");
    write_bytes(outside / "secret.txt", "top secret");
    // Two links inside the project point outside it: one at a file and one at a folder.
    fs::create_symlink(outside / "secret.txt", project + "/leak.txt");
    fs::create_symlink(outside.path(), project + "/leakdir");
    make_dirs(home / ".quorvale");
    // The state file under .quorvale names project as the current project and as the only recent
    // one.
    write_bytes(home / ".quorvale/state.json",
                shell::Json{{"currentProjectPath", project},
                            {"recents", {{{"name", "atlas"}, {"openedAt", "2025-01-31T09:05:07Z"}, {"path", project}}}},
                            {"v", 1}}
                    .dump());

    McpSession mcp(resources / "resources/mcp-local/server.cjs", home.path());
    auto [active, active_err] = mcp.call("get_active_project", shell::Json::object());
    EXPECT_FALSE(active_err);
    EXPECT_EQ(shell::Json::parse(active)["activeProject"],
              (shell::Json{{"name", "atlas"}, {"path", project}}));

    auto [recents, recents_err] = mcp.call("list_recent_projects", shell::Json::object());
    EXPECT_FALSE(recents_err);
    EXPECT_EQ(shell::Json::parse(recents)["recents"].size(), 1u);

    auto [readme, readme_err] = mcp.call("read_project_file", {{"path", "README.md"}});
    EXPECT_FALSE(readme_err);
    EXPECT_EQ(readme, "# Atlas\n");
    // A ".." that stays inside the project is accepted.
    auto [nested, nested_err] = mcp.call("read_project_file", {{"path", "src/../src/main.ts"}});
    EXPECT_FALSE(nested_err);
    EXPECT_EQ(nested, "console.log(1);\n");

    // The relative escape climbs out of the project, then goes down to outside's path with its
    // leading "/" removed.
    for (const std::string& escape : {"../../../" + outside.path().substr(1) + "/secret.txt", outside / "secret.txt",
                                     std::string("leak.txt"), std::string("leakdir/secret.txt")}) {
        auto [text, is_error] = mcp.call("read_project_file", {{"path", escape}});
        EXPECT_TRUE(is_error) << escape;
        EXPECT_EQ(text.find("top secret"), std::string::npos) << escape;
    }

    auto [listing, listing_err] = mcp.call("list_project_files", shell::Json::object());
    EXPECT_FALSE(listing_err);
    auto entries = shell::Json::parse(listing)["entries"];
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e["path"]);
    // The listing still names both links, in sorted order, alongside the real entries.
    EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "leak.txt", "leakdir", "src", "src/main.ts"}));
    auto [out_list, out_list_err] = mcp.call("list_project_files", {{"folder", "leakdir"}});
    // Listing through the linked folder is refused.
    EXPECT_TRUE(out_list_err) << out_list;
}

}  // namespace
