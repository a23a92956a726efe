// configure_mcp in the real application under Xvfb, with the real bundled MCP
// server: called from a page on 127.0.0.1, and through the "Connect AI apps"
// control of the real web app, clicked as a person would.
#include "page_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

using namespace e2e;

namespace {

const std::string kNode = "/usr/bin/node";
const std::string kNote =
    "Restart your AI app to load the connection. If you previously added a cloud-only 'quorvale' connector, you can "
    "remove it \xE2\x80\x94 this one covers both local and sync projects.";

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
    return s;
}

// A configuration file as configure_mcp must write it for an application without one.
std::string expected_file(const std::string& fixture_name, const std::string& script) {
    return replace_all(replace_all(read_file(fixture("mcp-e2e/" + fixture_name)), "@SCRIPT@", script), "@NODE@",
                       kNode);
}

// Claude Code and Cursor are installed (their folders exist), Claude Desktop is not.
void install_two_ai_apps(const Desktop& d) {
    std::filesystem::create_directories(d.home() + "/.cursor");
    std::filesystem::create_directories(d.home() + "/.claude");
}

Environment with_node(Environment e) {
    e.set("QUORVALE_NODE_PATH", kNode);
    return e;
}

// No MCP server outlives the command: none running, none left unreaped.
void expect_no_mcp_server_left(const App& app, const std::string& script) {
    EXPECT_TRUE(processes_with_arg(script).empty()) << "an MCP server is still running";
    // A zombie has no command line left; its command name stays "node".
    for (int pid : children_named(app.pid(), "node")) {
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_NE(cmdline.find("/web/server.js"), std::string::npos)
            << "child " << pid << " of the application is not the web app's server: \"" << cmdline << "\"";
    }
}

}  // namespace

TEST(ConfigureMcp, WritesTheInstalledAppsAndVerifiesTheBundledServer) {
    Desktop desk;
    Bundle bundle;
    const std::string script = bundle.resources() + "/mcp-local/server.cjs";
    bundle.add_resource("mcp-local/server.cjs", read_file(std::string(QV_BINARY_DIR) + "/resources/mcp-local/server.cjs"));
    install_two_ai_apps(desk);
    PageDriver page(desk);
    App app(desk, bundle.exe(), with_node(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();

    const std::string cursor = desk.home() + "/.cursor/mcp.json";
    const std::string claude_code = desk.home() + "/.claude.json";
    std::string first_cursor, first_claude_code;
    // Twice: the second run rewrites both files byte for byte the same.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto r = page.answer(page.send("configure_mcp"), 40s);
        ASSERT_TRUE(r) << page.reports() << app.stderr_text();
        ASSERT_TRUE(r->value("ok", false)) << r->dump();
        auto& v = (*r)["value"];

        EXPECT_EQ(v["servers"], shell::Json::parse(R"([
            {"client": "Claude Desktop", "installed": false, "written": false},
            {"client": "Claude Code", "installed": true, "written": true, "path": ")" + claude_code + R"("},
            {"client": "Cursor", "installed": true, "written": true, "path": ")" + cursor + R"("}])"))
            << v.dump(2);
        EXPECT_EQ(v["anyWritten"], true);
        EXPECT_EQ(v["serverName"], "quorvale");
        EXPECT_EQ(v["note"], kNote);
        ASSERT_TRUE(v["verification"].is_object()) << v.dump(2);
        EXPECT_EQ(v["verification"].value("ok", false), true) << v["verification"].dump();
        ASSERT_TRUE(v["verification"]["toolCount"].is_number_integer()) << v["verification"].dump();
        EXPECT_GT(v["verification"]["toolCount"].get<int>(), 0);
        EXPECT_EQ(v["verification"].size(), 2u) << v["verification"].dump();

        EXPECT_EQ(read_file(cursor), expected_file("plain_entry.expected.json", script));
        EXPECT_EQ(read_file(claude_code), expected_file("typed_entry.expected.json", script));
        // Nothing for the application that is not installed, no temporary file left behind.
        EXPECT_FALSE(exists(desk.home() + "/Library"));
        EXPECT_FALSE(exists(cursor + ".qvtmp"));
        EXPECT_FALSE(exists(claude_code + ".qvtmp"));
        expect_no_mcp_server_left(app, script);
        if (run == 1) {
            first_cursor = read_file(cursor);
            first_claude_code = read_file(claude_code);
        } else {
            EXPECT_EQ(read_file(cursor), first_cursor);
            EXPECT_EQ(read_file(claude_code), first_claude_code);
        }
    }
}

// The real web app from the build, served by the application's own local
// server; the person clicks "Connect AI apps" and reads the outcome on the page.
TEST(ConnectAiApps, TheRealWebAppsButtonShowsWhatWasWrittenAndTheServerCheck) {
    Desktop desk;
    Bundle bundle;
    bundle.add_built_resources();
    const std::string script = bundle.resources() + "/mcp-local/server.cjs";
    install_two_ai_apps(desk);
    App app(desk, bundle.exe(), with_node({}));

    auto button = wait_for_control(desk, "Quorvale", "push button", "Connect AI apps", 60s);
    ASSERT_TRUE(button) << desk.controls().dump() << app.stderr_text();
    ASSERT_TRUE(click_control(desk, *button));

    shell::Json snap;
    ASSERT_TRUE(app.wait_for_a11y(
        [](const shell::Json& s) { return page_text(s).find("Server check ") != std::string::npos; }, 40s, &snap))
        << snap.dump() << app.stderr_text();
    std::string text = page_text(snap, "http://127.0.0.1:");
    const std::vector<std::string> shown{"Claude Desktop: not installed\n",
                                         "Claude Code: connected (" + desk.home() + "/.claude.json)\n",
                                         "Cursor: connected (" + desk.home() + "/.cursor/mcp.json)\n",
                                         "Connection \"quorvale\" written.\n", kNote + "\n"};
    for (const std::string& line : shown)
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
    auto at = text.find("Server check passed: ");
    ASSERT_NE(at, std::string::npos) << text;
    int tools = std::atoi(text.c_str() + at + std::strlen("Server check passed: "));
    EXPECT_GT(tools, 0) << text;
    EXPECT_NE(text.find("Server check passed: " + std::to_string(tools) + " tools.\n"), std::string::npos) << text;

    EXPECT_EQ(read_file(desk.home() + "/.cursor/mcp.json"), expected_file("plain_entry.expected.json", script));
    EXPECT_EQ(read_file(desk.home() + "/.claude.json"), expected_file("typed_entry.expected.json", script));
    expect_no_mcp_server_left(app, script);
}
