// Merging the server entry into one configuration file.
#include "mcp/config_writer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv::mcp;

namespace {

using mcp_test::read_bytes;
using mcp_test::TempDir;
using mcp_test::write_bytes;
namespace fs = std::filesystem;

// The entry that most cases write. Its members come out in key order, so "args" is written before
// "command", as kFreshPlain shows.
const shell::Json kPlain = {{"command", "/n/node"}, {"args", {"/r/server.cjs"}}};
// The same entry with "type": "stdio" added. That key sorts after "command", so it becomes the
// last member and adds exactly one output line.
const shell::Json kTyped = {{"command", "/n/node"}, {"args", {"/r/server.cjs"}}, {"type", "stdio"}};

// The exact bytes expected when the entry goes into a file with no servers: two-space indents,
// keys in byte order, and no newline after the final brace.
const std::string kFreshPlain =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"quorvale\": {\n"
    "      \"args\": [\n"
    "        \"/r/server.cjs\"\n"
    "      ],\n"
    "      \"command\": \"/n/node\"\n"
    "    }\n"
    "  }\n"
    "}";

// Replaces every occurrence of from, from left to right. The search resumes after the inserted
// text, so a replacement that itself contains from is not scanned again. Example:
// replace_all("{path} x", "{path}", "/t/c.json") gives "/t/c.json x".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

// One row of the table below. It holds the file's bytes before the call and either the file
// expected afterwards or the error text expected.
struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    // Success: the expected file. Failure: the expected error with "{path}" for the file's path;
    // an error ending in "…" is compared as a prefix.
    std::string expect;
    // When true, the call must fail and leave the file, or its absence, exactly as before. When
    // false, the call must succeed and the file must equal expect.
    bool fails;
};

// Each row gets a fresh temporary folder, so no file and no leftover temporary file carries over
// from one row to the next.
TEST(WriteMcpServerEntry, CasesOfOneFile) {
    // Blank input of any kind is handled like a missing file. Any top level other than an object
    // fails, as do syntax errors, numbers out of range, a non-object mcpServers and bytes that
    // aren't UTF-8. The last row checks that the old entry is replaced whole, the legacy entry is
    // dropped, and every other member is kept at every depth, sorted and reindented.
    const Case cases[] = {
        {"no file", std::nullopt, kFreshPlain, false},
        {"empty file", "", kFreshPlain, false},
        {"white space only", " \n\t\r\n  ", kFreshPlain, false},
        {"Unicode white space only", "\xC2\xA0\xE3\x80\x80\n", kFreshPlain, false},
        {"empty object", "{}", kFreshPlain, false},
        {"array", "[]", "{path} top-level isn't a JSON object", true},
        {"null", "null", "{path} top-level isn't a JSON object", true},
        {"number", "42", "{path} top-level isn't a JSON object", true},
        {"string", "\"servers\"", "{path} top-level isn't a JSON object", true},
        {"boolean", " true ", "{path} top-level isn't a JSON object", true},
        {"trailing comma", "{\n  \"mcpServers\": {},\n}",
         "{path} is not valid JSON: syntax error while parsing object key - unexpected '}'; expected string literal at "
         "line 3 column 1",
         true},
        {"comment", "{\n  // mine\n  \"mcpServers\": {}\n}",
         "{path} is not valid JSON: syntax error while parsing object key - invalid literal; expected string literal "
         "at line 2 column 3",
         true},
        {"number beyond a double", "{\"big\": 1e400}", "{path} is not valid JSON: number out of range at line 1 column 9",
         true},
        {"mcpServers an array", R"({"mcpServers": []})", "{path}: `mcpServers` isn't an object", true},
        {"mcpServers null", R"({"mcpServers": null})", "{path}: `mcpServers` isn't an object", true},
        {"mcpServers a string", R"({"mcpServers": "none"})", "{path}: `mcpServers` isn't an object", true},
        {"bytes that are not UTF-8", "{\"a\": \"\xFF\xFE\"}", "read {path}: stream did not contain valid UTF-8", true},
        {"old entry replaced whole, legacy entry removed, the rest kept and sorted",
         R"({"zeta":{"b":[1,{"y":2,"x":1}],"a":"é"},
"mcpServers":{"other":{"command":"x","env":{"K":"v"}},"quorvale-local":{"command":"old"},
"quorvale":{"command":"/usr/local/bin/node","args":["/old.cjs","--debug"],"env":{"DEBUG":"1"},"cwd":"/"}},
"alpha":[]})",
         "{\n"
         "  \"alpha\": [],\n"
         "  \"mcpServers\": {\n"
         "    \"other\": {\n"
         "      \"command\": \"x\",\n"
         "      \"env\": {\n"
         "        \"K\": \"v\"\n"
         "      }\n"
         "    },\n"
         "    \"quorvale\": {\n"
         "      \"args\": [\n"
         "        \"/r/server.cjs\"\n"
         "      ],\n"
         "      \"command\": \"/n/node\"\n"
         "    }\n"
         "  },\n"
         "  \"zeta\": {\n"
         "    \"a\": \"é\",\n"
         "    \"b\": [\n"
         "      1,\n"
         "      {\n"
         "        \"x\": 1,\n"
         "        \"y\": 2\n"
         "      }\n"
         "    ]\n"
         "  }\n"
         "}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "config.json";
        // A nullopt row writes nothing, so the call sees no file at all.
        if (c.before) write_bytes(path, *c.before);
        auto r = write_mcp_server_entry(path, kPlain);
        if (c.fails) {
            ASSERT_FALSE(r.ok());
            // The path goes into the expected message only here, because the temporary folder's
            // name is known only at run time.
            EXPECT_EQ(r.error(), replace_all(c.expect, "{path}", path));
            // Comparing the optional read against before proves both that the bytes are unchanged
            // and that a file still exists exactly when one existed.
            EXPECT_EQ(read_bytes(path), c.before) << "the file must stay as it was";
            // The .qvtmp sibling must not remain after a failure, nor, in the branch below, after
            // a success.
            EXPECT_FALSE(fs::exists(path + ".qvtmp"));
        } else {
            // The error is streamed so that an unexpected failure shows its reason.
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(read_bytes(path), c.expect);
            EXPECT_FALSE(fs::exists(path + ".qvtmp"));
        }
    }
}

TEST(WriteMcpServerEntry, TypedEntryHasElevenLines) {
    TempDir dir;
    const std::string path = dir / "c.json";
    ASSERT_TRUE(write_mcp_server_entry(path, kTyped).ok());
    auto text = *read_bytes(path);
    // The typed file differs from kFreshPlain in only two ways: a comma after the command line,
    // and one more line indented to the same depth for "type".
    EXPECT_EQ(text, replace_all(kFreshPlain, "\"command\": \"/n/node\"\n",
                                "\"command\": \"/n/node\",\n      \"type\": \"stdio\"\n"));
    // The output has no final newline, so ten newlines mean eleven lines, while kFreshPlain's nine
    // mean ten.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);
    EXPECT_EQ(std::count(kFreshPlain.begin(), kFreshPlain.end(), '\n'), 9);
}

// Configuration files as the three applications leave them: every other
// member kept, sorted and reindented (expected files made independently).
TEST(WriteMcpServerEntry, RealisticFilesOfTheThreeApplications) {
    // A long script path with folders nested several levels deep. typed is built as a copy of
    // plain with "type" added, so the two entries differ only in that member.
    const shell::Json plain = {{"command", "/opt/node/bin/node"},
                               {"args", {"/Applications/Quorvale.app/Contents/Resources/resources/mcp-local/server.cjs"}}};
    shell::Json typed = plain;
    typed["type"] = "stdio";
    // Each fixture name is paired with the entry its application receives. The fixtures folder
    // holds name.json as input and name.expected.json as the expected result.
    const std::pair<std::string, const shell::Json*> files[] = {
        {"claude_desktop_config", &plain}, {"claude_code_config", &typed}, {"cursor_mcp", &plain}};
    for (const auto& [name, entry] : files) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string path = dir / (name + ".json");
        // The fixture is copied into the temporary folder, so the write never touches the
        // checked-in file.
        write_bytes(path, *read_bytes(mcp_test::kFixtures + "/" + name + ".json"));
        ASSERT_TRUE(write_mcp_server_entry(path, *entry).ok());
        auto expected = read_bytes(mcp_test::kFixtures + "/" + name + ".expected.json");
        ASSERT_TRUE(expected);
        EXPECT_EQ(read_bytes(path), *expected);
        // A second run leaves the file byte-identical.
        ASSERT_TRUE(write_mcp_server_entry(path, *entry).ok());
        EXPECT_EQ(read_bytes(path), *expected);
    }
}

// Tests run as root, for whom permission bits do not stop a read; a folder at
// the path stands for a file that cannot be read.
TEST(WriteMcpServerEntry, FolderAtThePathIsAReadFailure) {
    TempDir dir;
    const std::string path = dir / "config.json";
    // A folder at the path makes the read fail with the system's error. The folder itself must be
    // left in place.
    fs::create_directory(path);
    auto r = write_mcp_server_entry(path, kPlain);
    ASSERT_FALSE(r.ok());
    // The message gives the step, the path, the system's text and then the error number, in that
    // order.
    EXPECT_EQ(r.error(), "read " + path + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(path));
}

// A FIFO planted at the path would hold an open for reading until a writer
// came: it is refused at once, unread, and left where it is.
TEST(WriteMcpServerEntry, FifoAtThePathIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string path = dir / "config.json";
    // 0600 makes the FIFO owner-only, and mkfifo returns 0 on success.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto r = write_mcp_server_entry(path, kPlain);
    ASSERT_FALSE(r.ok());
    // Unlike the folder case, this message carries no system error number.
    EXPECT_EQ(r.error(), "read " + path + ": not a regular file");
    EXPECT_TRUE(fs::is_fifo(path));
    EXPECT_FALSE(fs::exists(path + ".qvtmp"));
}

TEST(WriteMcpServerEntry, SymbolicLinkIsReadThenReplacedByAFile) {
    TempDir dir;
    const std::string target = dir / "real.json";
    const std::string path = dir / "config.json";
    const std::string before = R"({"mcpServers":{"other":{"command":"x"}}})";
    write_bytes(target, before);
    // path becomes a link to target. The content must be taken from target, yet target's bytes
    // must stay as they are.
    fs::create_symlink(target, path);
    ASSERT_TRUE(write_mcp_server_entry(path, kPlain).ok());
    // After the write, the path holds a regular file of its own. The link is gone, and target
    // still holds before.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_bytes(target), before);
    auto after = *read_bytes(path);
    EXPECT_NE(after.find("\"other\""), std::string::npos) << "the linked file's content was read";
    EXPECT_NE(after.find("\"quorvale\""), std::string::npos);
}

TEST(WriteMcpServerEntry, LeftoverTemporaryFileIsOverwrittenAndGone) {
    TempDir dir;
    const std::string path = dir / "config.json";
    // A 100000-byte leftover at the temporary path. If any of its tail survived past the new
    // content, the result would not equal kFreshPlain, so this checks that the old content is
    // replaced in full.
    write_bytes(path + ".qvtmp", std::string(100000, 'x'));
    ASSERT_TRUE(write_mcp_server_entry(path, kPlain).ok());
    EXPECT_EQ(read_bytes(path), kFreshPlain);
    EXPECT_FALSE(fs::exists(path + ".qvtmp"));
}

// A link planted at the temporary path is replaced, never written through:
// its target keeps its bytes and its mode.
TEST(WriteMcpServerEntry, LinkAtTheTemporaryPathIsNotFollowed) {
    TempDir dir;
    const std::string path = dir / "config.json";
    const std::string target = dir / "victim";
    write_bytes(target, "precious");
    ::chmod(target.c_str(), 0644);
    write_bytes(path, "{}");
    ::chmod(path.c_str(), 0600);
    // The temporary path is a link to victim. Writing through it would change victim's bytes and
    // could change its mode.
    fs::create_symlink(target, path + ".qvtmp");
    ASSERT_TRUE(write_mcp_server_entry(path, kPlain).ok());
    EXPECT_EQ(read_bytes(target), "precious");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // victim keeps mode 0644, so nothing was written or changed through the link.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_bytes(path), kFreshPlain);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The configuration file keeps the 0600 it had before the call.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // symlink_status is used because exists() follows links, and victim still exists. This checks
    // that the link itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".qvtmp")));
}

TEST(WriteMcpServerEntry, TemporaryPathTakesTheJsonQvtmpExtension) {
    EXPECT_EQ(temporary_path_for("/h/.claude.json"), "/h/.claude.json.qvtmp");
    EXPECT_EQ(temporary_path_for("/h/.cursor/mcp.json"), "/h/.cursor/mcp.json.qvtmp");
    // Any extension other than .json is replaced, and a name with no extension gains .json, before
    // .qvtmp is added. So config.txt and config both become config.json.qvtmp.
    EXPECT_EQ(temporary_path_for("/h/config.txt"), "/h/config.json.qvtmp");
    EXPECT_EQ(temporary_path_for("/h/config"), "/h/config.json.qvtmp");
}

TEST(WriteMcpServerEntry, WriteFailureLeavesTheFileAndNamesTheTemporaryPath) {
    TempDir dir;
    const std::string path = dir / "config.json";
    write_bytes(path, "{}");
    // A folder at the temporary path makes the write step fail, and the real file must still hold
    // "{}" afterwards.
    fs::create_directory(path + ".qvtmp");
    auto r = write_mcp_server_entry(path, kPlain);
    ASSERT_FALSE(r.ok());
    // The error names the temporary path rather than the configuration file, because that is where
    // the write failed.
    EXPECT_EQ(r.error(), "write " + path + ".qvtmp: Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(path), "{}");
}

TEST(WriteMcpServerEntry, MissingFoldersAreCreated) {
    TempDir dir;
    // Three folder levels that don't exist yet, all under the temporary folder. Each is created
    // before the file is written.
    const std::string path = dir / "a/b/c/mcp.json";
    ASSERT_TRUE(write_mcp_server_entry(path, kPlain).ok());
    EXPECT_EQ(read_bytes(path), kFreshPlain);
}

TEST(WriteMcpServerEntry, FolderThatCannotBeCreatedIsNamed) {
    TempDir dir;
    // A dangling link where the folder should be: the file is missing, and
    // the folder cannot be made.
    fs::create_symlink(dir / "nowhere", dir / "blocker");
    // The path's parent is the dangling link, so creating the folder fails there.
    const std::string path = dir / "blocker/mcp.json";
    auto r = write_mcp_server_entry(path, kPlain);
    ASSERT_FALSE(r.ok());
    // rfind(..., 0) == 0 is a prefix test. The system text after the prefix varies, so only the
    // prefix and the "(os error " marker are checked.
    EXPECT_EQ(r.error().rfind("create folder " + dir / "blocker" + ": ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// Rewriting a file must not widen who may read it.
TEST(WriteMcpServerEntry, ExistingFileKeepsItsPermissions) {
    TempDir dir;
    const std::string path = dir / "config.json";
    write_bytes(path, "{}");
    ::chmod(path.c_str(), 0600);
    ASSERT_TRUE(write_mcp_server_entry(path, kPlain).ok());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Targets come back in a fixed order, with every path built from the home folder passed in. Only
// the second target is typed.
TEST(BuildTargets, FixedOrderUnderHome) {
    auto t = build_targets("/home/u");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].label, "Claude Desktop");
    EXPECT_EQ(t[0].detect_dir, "/home/u/Library/Application Support/Claude");
    EXPECT_EQ(t[0].config_path, "/home/u/Library/Application Support/Claude/claude_desktop_config.json");
    EXPECT_FALSE(t[0].typed);
    EXPECT_EQ(t[1].label, "Claude Code");
    EXPECT_EQ(t[1].detect_dir, "/home/u/.claude");
    EXPECT_EQ(t[1].config_path, "/home/u/.claude.json");
    EXPECT_TRUE(t[1].typed);
    EXPECT_EQ(t[2].label, "Cursor");
    EXPECT_EQ(t[2].detect_dir, "/home/u/.cursor");
    EXPECT_EQ(t[2].config_path, "/home/u/.cursor/mcp.json");
    EXPECT_FALSE(t[2].typed);
}

}  // namespace
