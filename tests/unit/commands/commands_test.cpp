// The command table: exact matching of the nine names, and the argument texts
// a page gets back, through dispatch_command and the real task pool.
#include "main/commands.h"
#include "support/recording_responder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

using namespace qv::app;

namespace {

using qv::test::RecordingResponder;

// Pairs the recording responder with whether dispatch_command claimed the call; the responder is
// shared because a command may answer later from the task pool, after dispatch has returned.
struct Call {
    std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
    bool taken = false;
};

// Builds an invoke from the name and body, hands it to dispatch_command and records whether the
// command table took it; any answer arrives through the responder afterwards.
Call dispatch(std::string name, shell::InvokeBody body) {
    Call c;
    shell::Invoke call;
    call.name = std::move(name);
    call.body = std::move(body);
    call.responder = c.responder;
    c.taken = dispatch_command(call);
    return c;
}

// The rejection text of a call that must fail.
std::string rejection(std::string name, shell::InvokeBody body) {
    // Expects the call to be claimed, then blocks in wait for the answer; a missing answer becomes
    // a marker text so the comparison fails instead of the test crashing.
    Call c = dispatch(std::move(name), std::move(body));
    EXPECT_TRUE(c.taken);
    auto a = c.responder->wait();
    if (!a) return "<no answer>";
    EXPECT_FALSE(a->ok) << a->value.dump();
    // A string rejection value is returned as is; any other JSON is dumped so the comparison still
    // shows what came back.
    return a->value.is_string() ? a->value.get<std::string>() : a->value.dump();
}

using shell::Json;

// Each of the nine names must map to its own enumerator, not merely to some command.
TEST(CommandTable, MatchesTheNineNamesExactly) {
    const std::pair<const char*, Command> names[] = {
        {"open_folder", Command::OpenFolder},
        {"configure_mcp", Command::ConfigureMcp},
        {"get_signin_token", Command::GetSigninToken},
        {"open_cloud_window", Command::OpenCloudWindow},
        {"create_project_dir", Command::CreateProjectDir},
        {"set_active_project", Command::SetActiveProject},
        {"clear_signin_token", Command::ClearSigninToken},
        {"sign_in_open_browser", Command::SignInOpenBrowser},
        {"check_and_apply_update", Command::CheckAndApplyUpdate},
    };
    for (const auto& [name, cmd] : names) {
        auto m = match_command(name);
        ASSERT_TRUE(m.has_value()) << name;
        EXPECT_EQ(*m, cmd) << name;
    }
}

TEST(CommandTable, NearMissesAreNotCommands) {
    const char* misses[] = {
        "Open_folder", "OPEN_FOLDER", "open_folder ", " open_folder", "open_folder\n", "open_folde", "open_folderx",
        "Set_active_project", "set_active_projecT", "set_active_project ", "create_project_di", "clear_signin_tokens",
        "configure-mcp", "plugin:app|name", "plugin:opener|open_url", ""};
    // Case, surrounding whitespace, a trailing newline, one missing or extra character, a dash for
    // an underscore, plugin-style names and the empty name all fail, so matching is byte for byte
    // over the whole name.
    for (const char* name : misses) EXPECT_FALSE(match_command(name).has_value()) << '"' << name << '"';
    // A name with an embedded NUL has the right length but not the right bytes.
    EXPECT_FALSE(match_command(std::string_view("open_folde\0", 11)).has_value());
}

TEST(CommandTable, UnknownNameIsLeftToTheShellUnanswered) {
    // Names the table does not match are reported as not taken, and the responder is left
    // unanswered.
    for (const char* name : {"set_active_project ", "Open_folder", "no_such_command"}) {
        Call c = dispatch(name, Json::object());
        EXPECT_FALSE(c.taken) << name;
        EXPECT_FALSE(c.responder->answered()) << name;
    }
}

TEST(CommandArgs, MissingTextArgument) {
    const std::string want =
        "invalid args `path` for command `set_active_project`: command set_active_project missing required key path";
    // The message first frames the argument name and the command, then gives the specific failure
    // text.
    EXPECT_EQ(rejection("set_active_project", Json::object()), want);
    // Arguments that are not an object have no members at all.
    EXPECT_EQ(rejection("set_active_project", Json::array({"/tmp"})), want);
    EXPECT_EQ(rejection("set_active_project", Json("/tmp")), want);
    EXPECT_EQ(rejection("set_active_project", Json(nullptr)), want);
}

// The found-type wording follows the JSON kind: integers, floats and booleans quote their value,
// arrays are called sequence, objects map, and null shows no value.
TEST(CommandArgs, WrongTypeNamesWhatWasFoundAndWanted) {
    struct Case {
        const char* command;
        Json args;
        const char* want;
    } cases[] = {
        {"open_cloud_window", {{"url", 5}, {"title", "Cloud"}},
         "invalid args `url` for command `open_cloud_window`: invalid type: integer `5`, expected a string"},
        {"open_cloud_window", {{"url", "https://app.quorvale.example/"}, {"title", Json::array()}},
         "invalid args `title` for command `open_cloud_window`: invalid type: sequence, expected a string"},
        {"set_active_project", {{"path", nullptr}},
         "invalid args `path` for command `set_active_project`: invalid type: null, expected a string"},
        {"set_active_project", {{"path", true}},
         "invalid args `path` for command `set_active_project`: invalid type: boolean `true`, expected a string"},
        {"create_project_dir", {{"parent", Json::object()}, {"name", "p"}},
         "invalid args `parent` for command `create_project_dir`: invalid type: map, expected a string"},
        {"create_project_dir", {{"parent", "/tmp"}, {"name", 1.5}},
         "invalid args `name` for command `create_project_dir`: invalid type: floating point `1.5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection(c.command, c.args), c.want) << c.args.dump();
}

// Arguments are decoded in the command's own order and the first failure stops the rest, so the
// reported argument is the earliest bad one, not the first one present in the body.
TEST(CommandArgs, FirstFailingArgumentInTableOrderWins) {
    // Both wrong: "url" is decoded before "title".
    EXPECT_EQ(rejection("open_cloud_window", Json{{"title", 7}}),
              "invalid args `url` for command `open_cloud_window`: command open_cloud_window missing required key url");
    // Here name and templateFiles are both present and wrongly typed, yet the absent parent is
    // reported because it comes first.
    EXPECT_EQ(rejection("create_project_dir", Json{{"name", 7}, {"templateFiles", 3}}),
              "invalid args `parent` for command `create_project_dir`: command create_project_dir missing required key "
              "parent");
}

TEST(CommandArgs, BytesPayload) {
    // A raw byte payload has no keys at all, so each command fails on its first argument with a
    // message naming the bytes payload rather than a missing key.
    const shell::InvokeBody bytes = std::vector<uint8_t>{1, 2, 3};
    EXPECT_EQ(rejection("set_active_project", bytes),
              "invalid args `path` for command `set_active_project`: command set_active_project expected a value for "
              "key path but the IPC call used a bytes payload");
    EXPECT_EQ(rejection("open_cloud_window", bytes),
              "invalid args `url` for command `open_cloud_window`: command open_cloud_window expected a value for key "
              "url but the IPC call used a bytes payload");
    EXPECT_EQ(rejection("create_project_dir", bytes),
              "invalid args `parent` for command `create_project_dir`: command create_project_dir expected a value for "
              "key parent but the IPC call used a bytes payload");
}

// Gives each test its own directory from mkdtemp, which replaces the six trailing X characters
// with a unique suffix, and removes the whole tree afterwards so created projects do not carry
// over between tests.
class CreateProjectDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-commands-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

// A missing or null templateFiles is accepted as no files, and unknown members, including a
// differently cased Parent, are ignored rather than refused.
TEST_F(CreateProjectDir, TemplateFilesMissingNullOrWithExtraMembers) {
    const Json variants[] = {
        {{"parent", dir_}, {"name", "a"}},
        {{"parent", dir_}, {"name", "b"}, {"templateFiles", nullptr}},
        {{"parent", dir_}, {"name", "c"}, {"unused", {1, 2}}, {"Parent", 5}},
    };
    for (const auto& args : variants) {
        Call c = dispatch("create_project_dir", args);
        ASSERT_TRUE(c.taken);
        auto a = c.responder->wait();
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->ok) << a->value.dump();
        // The answer is the new directory's path, formed as parent, slash and name; each variant
        // uses a distinct name so all three fit under one parent.
        const std::string path = dir_ + "/" + args["name"].get<std::string>();
        EXPECT_EQ(a->value, Json(path));
        EXPECT_TRUE(std::filesystem::is_directory(path));
        // With no template files the directory is created empty.
        EXPECT_TRUE(std::filesystem::is_empty(path));
    }
}

TEST_F(CreateProjectDir, TemplateFilesAreDecodedOrRefused) {
    // Template entries are accepted both as objects with relativePath and content and as
    // two-element arrays; a relative path containing a slash creates the intermediate directory.
    Call ok = dispatch("create_project_dir", Json{{"parent", dir_},
                                                  {"name", "t"},
                                                  {"templateFiles", Json::array({{{"relativePath", "a/b.txt"}, {"content", "hi"}},
                                                                                 Json::array({"c.md", "# c"})})}});
    auto a = ok.responder->wait();
    ASSERT_TRUE(a && a->ok) << (a ? a->value.dump() : "no answer");
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/t/a/b.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/t/c.md"));

    // templateFiles must be a sequence; a string or an object is refused with the same framing as
    // the top-level type errors.
    EXPECT_EQ(rejection("create_project_dir", Json{{"parent", dir_}, {"name", "u"}, {"templateFiles", "x"}}),
              "invalid args `templateFiles` for command `create_project_dir`: invalid type: string \"x\", expected a "
              "sequence");
    EXPECT_EQ(rejection("create_project_dir", Json{{"parent", dir_}, {"name", "u"}, {"templateFiles", {{"k", 1}}}}),
              "invalid args `templateFiles` for command `create_project_dir`: invalid type: map, expected a sequence");
    // The element's own failure text, after the invalid-args frame; the later
    // element is never looked at.
    EXPECT_EQ(rejection("create_project_dir",
                        Json{{"parent", dir_},
                             {"name", "u"},
                             {"templateFiles", Json::array({{{"relativePath", "a"}}, 5})}}),
              "invalid args `templateFiles` for command `create_project_dir`: missing field `content`");
    // Every refused call used the name u and none left a directory behind, so argument decoding
    // finishes before anything is created.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/u"));
}

}  // namespace
