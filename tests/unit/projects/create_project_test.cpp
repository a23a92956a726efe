/*
 * Checks create_project, which validates a project name, a parent folder and a list of template
 * files, then creates the folder and writes each file under it. Refusals are checked by their
 * exact message and by a snapshot of the workspace taken before and after the call, which must
 * match; successes are compared with the full tree they leave. Further tests cover a write failing
 * partway, a dangling link at the target, sixteen overlapping calls for one name, and decoding
 * template entries from JSON objects or two-element arrays.
 */
#include "projects/create_project.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <map>

using namespace qv::projects;

using namespace projects_test;
using shell::Json;

namespace {

// Every entry under a folder with its kind and content, to show that a
// refused call left the disk as it was.
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Paths are relative to root, which is itself not listed; links are recorded by their target
    // and not followed, so a link to a folder does not pull its contents into the snapshot.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "link:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "dir";
        else out[rel] = "file:" + read_file(it->path().string()).value_or("?");
    }
    return out;
}

// Builds template inputs from pairs of C strings; paths holding a NUL need a std::string and are
// written out directly in the cases.
std::vector<TemplateFileInput> tpl(std::initializer_list<std::pair<const char*, const char*>> files) {
    std::vector<TemplateFileInput> out;
    for (auto& [p, c] : files) out.push_back({p, c});
    return out;
}

// A folder, a file, a dangling link and a link to the file inside parent, plus a plain file beside
// it, give each refusal about the parent or the target something to hit.
struct Workspace {
    TempDir dir;
    std::string parent = dir / "parent";
    Workspace() {
        fs::create_directories(parent + "/taken");
        write_file(parent + "/file", "f");
        write_file(dir / "plain-file", "p");
        fs::create_symlink(parent + "/nowhere", parent + "/dangling");
        fs::create_symlink(parent + "/file", parent + "/to-file");
    }
};

TEST(CreateProject, RefusalsLeaveTheDiskUnchanged) {
    struct Case {
        std::string parent;  // relative to the workspace folder unless absolute
        std::string name;
        std::vector<TemplateFileInput> templates;
        std::string error;   // "{ws}" stands for the workspace folder
    } cases[] = {
        {"parent", "", {}, "Project name is required."},
        {"parent", " \t\n\u00a0\u3000 ", {}, "Project name is required."},
        {"parent", "a/b", {}, "Project name can't contain `/`, `\\`, or be `.` / `..`."},
        {"parent", "a\\b", {}, "Project name can't contain `/`, `\\`, or be `.` / `..`."},
        {"parent", ".", {}, "Project name can't contain `/`, `\\`, or be `.` / `..`."},
        {"parent", " .. ", {}, "Project name can't contain `/`, `\\`, or be `.` / `..`."},
        {"missing", "P", {}, "Parent directory doesn't exist: {ws}/missing"},
        {"missing/ ", "P", {}, "Parent directory doesn't exist: {ws}/missing/ "},
        {"parent/dangling", "P", {}, "Parent directory doesn't exist: {ws}/parent/dangling"},
        {"plain-file", "P", {}, "Parent path isn't a directory: {ws}/plain-file"},
        {"parent/to-file", "P", {}, "Parent path isn't a directory: {ws}/parent/to-file"},
        {"parent", "taken", {}, "A folder already exists at {ws}/parent/taken \u2014 pick a different name."},
        {"parent", " file ", {}, "A folder already exists at {ws}/parent/file \u2014 pick a different name."},
        {"parent/", "to-file", {}, "A folder already exists at {ws}/parent/to-file \u2014 pick a different name."},
        {"parent", "P", tpl({{"", "x"}}), "Template file has empty relativePath."},
        {"parent", "P", tpl({{"src\\main.ts", "x"}}),
         "Template path uses backslashes (Windows-style); forward slashes only: src\\main.ts"},
        {"parent", "P", tpl({{"/etc/a", "x"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): /etc/a"},
        {"parent", "P", tpl({{"../a", "x"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): ../a"},
        {"parent", "P", tpl({{"a/../b", "x"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): a/../b"},
        {"parent", "P", tpl({{"./a", "x"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): ./a"},
        {"parent", "P", tpl({{".", "x"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): ."},
        {"parent", "P", tpl({{"a/..", "x"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): a/.."},
        // Control characters: a NUL would cut the path short at the system call.
        {"parent", std::string("cp/nul\0tail", 11), {}, "Project name can't contain `/`, `\\`, or be `.` / `..`."},
        {"parent", std::string("nul\0tail", 8), {}, "Project name can't contain control characters."},
        {"parent", "line\nfeed", {}, "Project name can't contain control characters."},
        {"parent", "del\x7f", {}, "Project name can't contain control characters."},
        {"parent", "c1\u0085x", {}, "Project name can't contain control characters."},
        {std::string("parent\0/x", 9), "P", {}, "Parent directory doesn't exist: {ws}/" + std::string("parent\0/x", 9)},
        {"parent", "P", std::vector<TemplateFileInput>{{std::string("..\0", 3), "x"}},
         "Template path can't contain control characters: \"..\\u0000\""},
        {"parent", "P", std::vector<TemplateFileInput>{{"README.md", "r"}, {std::string("src/a\0.ts", 9), "x"}},
         "Template path can't contain control characters: \"src/a\\u0000.ts\""},
        {"parent", "P", tpl({{"tab\there", "x"}}), "Template path can't contain control characters: \"tab\\there\""},
        // A bad template in third place: not even the folder is created.
        {"parent", "P", tpl({{"README.md", "r"}, {"src/a.ts", "a"}, {"../escape", "e"}}),
         "Template path must be a simple relative path (no `..`, no leading `/`): ../escape"},
    };
    // The texts show the order of the checks: a name with both a slash and a NUL gets the slash
    // message, names are trimmed first (" .. " is "..", " file " is "file"), and a link to a file
    // counts as an existing target.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parent + " | " + c.name);
        Workspace ws;
        const auto before = snapshot(ws.dir.path());
        // The parent holding a NUL still starts with "parent", so it is joined to the workspace;
        // its message shows the whole string, NUL included.
        std::string parent = c.parent[0] == '/' ? c.parent : ws.dir / c.parent;
        auto r = qv::projects::create_project(parent, c.name, c.templates);
        ASSERT_FALSE(r.ok());
        std::string want = c.error;
        // Only the first "{ws}" is replaced, and each text holds at most one.
        if (auto p = want.find("{ws}"); p != std::string::npos) want.replace(p, 4, ws.dir.path());
        EXPECT_EQ(r.error(), want);
        // The disk must be unchanged even for a bad third template, so every template is checked
        // before the folder is made.
        EXPECT_EQ(snapshot(ws.dir.path()), before);
    }
}

TEST(CreateProject, CreatesTheFolderAndItsFiles) {
    struct Case {
        std::string parent_suffix, name;
        std::vector<TemplateFileInput> templates;
        std::string result_suffix;
        std::map<std::string, std::string> created;  // relative to the parent
    } cases[] = {
        {"", "  My App  ", {}, "/My App", {{"My App", "dir"}}},
        {"/", "P", {}, "/P", {{"P", "dir"}}},
        {"", "...", {}, "/...", {{"...", "dir"}}},
        {"", ".hidden", {}, "/.hidden", {{".hidden", "dir"}}},
        {"", "P", tpl({{"README.md", "Hello"}}), "/P", {{"P", "dir"}, {"P/README.md", "file:Hello"}}},
        {"", "P", tpl({{"a/./b", "1"}, {"c//d", "2"}}), "/P",
         {{"P", "dir"}, {"P/a", "dir"}, {"P/a/b", "file:1"}, {"P/c", "dir"}, {"P/c/d", "file:2"}}},
        {"", "P", tpl({{" ", "blank"}}), "/P", {{"P", "dir"}, {"P/ ", "file:blank"}}},
        {"", "P", tpl({{"x", "first"}, {"x", "second"}}), "/P", {{"P", "dir"}, {"P/x", "file:second"}}},
        {"", "P", tpl({{"deep/er/still/f.txt", "caf\u00e9\n\r\n"}}), "/P",
         {{"P", "dir"}, {"P/deep", "dir"}, {"P/deep/er", "dir"}, {"P/deep/er/still", "dir"},
          {"P/deep/er/still/f.txt", "file:caf\u00e9\n\r\n"}}},
        {"", "P", tpl({{"empty", ""}}), "/P", {{"P", "dir"}, {"P/empty", "file:"}}},
    };
    // The name is trimmed ("  My App  " gives "My App"); "..." and ".hidden" are plain names;
    // "a/./b" and "c//d" write to a/b and c/d; a repeated path is written twice, the last content
    // winning; missing folders are made on the way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto r = qv::projects::create_project(dir.path() + c.parent_suffix, c.name, c.templates);
        ASSERT_TRUE(r.ok()) << r.error();
        // With the suffix "/" the parent ends in a slash, yet the result is dir + "/P" with no
        // doubled slash.
        EXPECT_EQ(*r, dir.path() + c.result_suffix);
        EXPECT_EQ(snapshot(dir.path()), c.created);
    }
}

TEST(CreateProject, WriteFailureStopsWhereItIs) {
    TempDir dir;
    // Template "a" is written as a file, so making the folder for "a/b" fails with EEXIST, and "c"
    // is never written.
    auto r = qv::projects::create_project(dir.path(), "P", tpl({{"a", "file"}, {"a/b", "x"}, {"c", "never"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to create dir " + (dir / "P/a") + ": File exists (os error 17)");
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"P", "dir"}, {"P/a", "file:file"}}));
    // Nothing is cleaned up, so the next try stops at the existing folder.
    auto again = qv::projects::create_project(dir.path(), "P", {});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "A folder already exists at " + (dir / "P") + " \u2014 pick a different name.");

    // A template path ending in "/" passes validation; writing a file there fails with EISDIR.
    auto w = qv::projects::create_project(dir.path(), "Q", tpl({{"sub/", "x"}}));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Failed to write " + (dir / "Q/sub/") + ": Is a directory (os error 21)");
}

TEST(CreateProject, FolderCreationFailureTexts) {
    TempDir dir;
    // A link that leads nowhere does not count as existing, so only the
    // creation itself notices it.
    fs::create_symlink(dir / "nowhere", dir / "P");
    // The existence check does not see the dangling link, but the folder creation does, which
    // gives this shorter message without a path.
    auto r = qv::projects::create_project(dir.path(), "P", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to create folder: File exists (os error 17)");
}

TEST(CreateProject, OverlappingCallsForOneTarget) {
    TempDir dir;
    std::vector<std::future<std::optional<shell::CommandResult>>> calls;
    // Sixteen tasks create "Same" at once; exactly one may win, and each other call fails either
    // at the existence check or at the folder creation, depending on when it looked.
    for (int i = 0; i < 16; ++i)
        calls.push_back(start_task(create_project_dir(dir.path(), "Same", tpl({{"f", "x"}}))));
    int ok = 0;
    for (auto& f : calls) {
        shell::CommandResult r = *f.get();
        if (r.ok()) {
            ++ok;
            // The command yields the new folder's path as a JSON string.
            EXPECT_EQ(*r, Json(dir / "Same"));
        } else {
            EXPECT_TRUE(r.error() == "Failed to create folder: File exists (os error 17)" ||
                        r.error() == "A folder already exists at " + (dir / "Same") + " \u2014 pick a different name.")
                << r.error();
        }
    }
    EXPECT_EQ(ok, 1);
}

// An object needs relativePath and content, extra members ignored; an array needs exactly two
// strings. A member of the wrong type is reported before a missing one: {"content": 1.5} gives the
// type error although relativePath is absent, while an empty object reports relativePath first.
TEST(TemplateFileInputDecoding, ObjectsArraysAndRefusals) {
    struct Case {
        const char* json;
        std::optional<TemplateFileInput> want;
        const char* error;
    } cases[] = {
        {R"({"relativePath": "README.md", "content": "Hello"})", TemplateFileInput{"README.md", "Hello"}, ""},
        {R"(["README.md", "Hello"])", TemplateFileInput{"README.md", "Hello"}, ""},
        {R"({"relativePath": "a", "content": "", "extra": 5})", TemplateFileInput{"a", ""}, ""},
        {R"(["a"])", std::nullopt, "invalid length 1, expected struct TemplateFileInput with 2 elements"},
        {R"([])", std::nullopt, "invalid length 0, expected struct TemplateFileInput with 2 elements"},
        {R"(["a", "b", "c"])", std::nullopt, "invalid length 3, expected struct TemplateFileInput with 2 elements"},
        {R"([5, "b"])", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"(["a", null])", std::nullopt, "invalid type: null, expected a string"},
        {R"({"content": "x"})", std::nullopt, "missing field `relativePath`"},
        {R"({"relativePath": "x"})", std::nullopt, "missing field `content`"},
        {R"({})", std::nullopt, "missing field `relativePath`"},
        {R"({"relativePath": 5, "content": "x"})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"relativePath": "a", "content": true})", std::nullopt, "invalid type: boolean `true`, expected a string"},
        {R"({"content": 1.5})", std::nullopt, "invalid type: floating point `1.5`, expected a string"},
        {R"("README.md")", std::nullopt, "invalid type: string \"README.md\", expected struct TemplateFileInput"},
        {R"(5)", std::nullopt, "invalid type: integer `5`, expected struct TemplateFileInput"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct TemplateFileInput"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The text is parsed before decoding, so these cases test only the decoding of a Json
        // value.
        auto r = decode_template_file_input(Json::parse(c.json));
        if (c.want) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
