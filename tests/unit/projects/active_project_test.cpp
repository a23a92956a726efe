/*
 * Checks the active-project state kept under HOME: the display name taken from a path, how
 * next_state folds a new path into the previous state and its recent list, how previous_state
 * turns file text into JSON, and how write_active_project writes the state file through a
 * temporary file and a rename. The pure functions are tested on values; each file test builds a
 * private HOME with StateHome and compares the written bytes with fixture files after swapping out
 * the timestamp. Further tests plant FIFOs, links, folders and unreadable files at the two paths,
 * and the last one runs overlapping calls against a concurrent reader.
 */
#include "projects/active_project.h"

#include "projects/home.h"
#include "projects/path_text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qv::projects;

using namespace projects_test;
using shell::Json;

namespace {

// Trailing slashes and "." components are skipped when picking the last component; when none is a
// plain name, as with "/", ".." or "/p/..", the whole path is returned unchanged. Example:
// "/p//Alpha//" gives "Alpha", while "/p/.." stays "/p/..".
TEST(DisplayName, LastPlainComponentOrTheWholePath) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/p/Alpha", "Alpha"}, {"/p/Alpha/", "Alpha"}, {"/p/./Alpha", "Alpha"}, {"/p//Alpha//", "Alpha"},
        {"/p/Alpha/.", "Alpha"}, {"Alpha", "Alpha"},  {"./Alpha", "Alpha"},     {"/", "/"},
        {"", ""},               {".", "."},           {"/p/..", "/p/.."},       {"..", ".."},
        {"//", "//"},           {"/p/...", "..."},    {"/p/ ", " "},            {"/p/caf\u00e9", "caf\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::projects::display_name(c.path), c.want) << c.path;
}

// The shape of one recent entry: display name of the path, the time given, and the path.
Json entry(const std::string& path, const std::string& at) {
    return {{"name", qv::projects::display_name(path)}, {"openedAt", at}, {"path", path}};
}

TEST(NextState, CarriesRecentsOver) {
    // The same path twice: one entry, at the front, with the later time.
    Json s = qv::projects::next_state(Json::object(), "/p/A", "2025-01-01T00:00:00Z");
    s = qv::projects::next_state(s, "/p/B", "2025-01-01T00:00:01Z");
    // Reopening /p/A moves it from second place to the front with the new time, while /p/B keeps
    // its own time.
    s = qv::projects::next_state(s, "/p/A", "2025-01-01T00:00:02Z");
    EXPECT_EQ(s, (Json{{"currentProjectPath", "/p/A"},
                       {"recents", {entry("/p/A", "2025-01-01T00:00:02Z"), entry("/p/B", "2025-01-01T00:00:01Z")}},
                       {"v", 1}}));

    // 21 different paths keep the 20 newest.
    Json t = Json::object();
    // Each new path goes to the front, so after 21 calls "/p/20" leads, the oldest "/p/0" is
    // dropped, and "/p/1" is last.
    for (int i = 0; i < 21; ++i) t = qv::projects::next_state(t, "/p/" + std::to_string(i), "T");
    ASSERT_EQ(t["recents"].size(), 20u);
    EXPECT_EQ(t["recents"].front()["path"], "/p/20");
    EXPECT_EQ(t["recents"].back()["path"], "/p/1");

    // Paths compare byte for byte.
    Json u = Json::object();
    // The three differ by a trailing slash or by case, so all three stay.
    for (const char* p : {"/p/Alpha", "/p/Alpha/", "/p/alpha"}) u = qv::projects::next_state(u, p, "T");
    EXPECT_EQ(u["recents"].size(), 3u);
}

TEST(NextState, PreviousStatesThatGiveAnEmptyList) {
    // None of these previous states has an array named recents: some are not objects, recents is
    // an object or a string, or the member is spelled recent. Each gives a list with only the new
    // entry.
    for (const Json& prev : {Json::object(), Json::array({1, 2}), Json(5), Json("x"), Json(nullptr),
                             Json{{"recents", {{"path", "/q"}}}}, Json{{"recents", "nope"}},
                             Json{{"recent", Json::array({entry("/q", "T")})}}}) {
        Json s = qv::projects::next_state(prev, "/p/A", "T");
        EXPECT_EQ(s["recents"], Json::array({entry("/p/A", "T")})) << prev.dump();
    }
}

TEST(NextState, NonObjectElementsCountTowardTheLimit) {
    Json prev = {{"recents", Json::array()}};
    // 25 elements alternating a string and an integer: "0", 1, "2", 3 and so on; none is an
    // object.
    for (int i = 0; i < 25; ++i) prev["recents"].push_back(i % 2 ? Json(i) : Json(std::to_string(i)));
    // The new entry takes index 0 and the old elements follow in order up to 20 in all, so indexes
    // 1 to 19 hold "0" through "18" and the last six old elements are dropped.
    Json s = qv::projects::next_state(prev, "/p/A", "T");
    ASSERT_EQ(s["recents"].size(), 20u);
    EXPECT_EQ(s["recents"][1], "0");
    EXPECT_EQ(s["recents"][2], 1);
    EXPECT_EQ(s["recents"][19], "18");
}

TEST(PreviousState, BlankOrInvalidTextIsAnEmptyObject) {
    // Two hundred nested arrays are refused, while the hundred below parse, so the depth limit
    // lies between them.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    // nullopt stands for a file that could not be read. Blank or white-space-only text, including
    // non-ASCII spaces, truncated JSON, trailing text, two documents, a byte order mark, invalid
    // UTF-8 inside a string or alone, and a bare word all become an empty object.
    const std::optional<std::string> empties[] = {
        std::nullopt, "", "   \n\t\r ", "\u00a0\u2003\u3000", "{", "{} x", "{}{}", "\xEF\xBB\xBF{}",
        "{\"recents\": [\"\xff\"]}", "\xff", "nul", deep,
    };
    for (const auto& t : empties) EXPECT_EQ(qv::projects::previous_state(t), Json::object()) << t.value_or("<unread>");
    // Valid JSON of any type is returned as it is, with surrounding white space allowed; an array
    // comes back as an array, not as an empty object.
    EXPECT_EQ(qv::projects::previous_state(std::string(" [1] \n")), Json::array({1}));
    EXPECT_EQ(qv::projects::previous_state(std::string("{\"a\": {\"b\": 2}}")), (Json{{"a", {{"b", 2}}}}));
    std::string fine(100, '[');
    fine += std::string(100, ']');
    EXPECT_TRUE(qv::projects::previous_state(fine).is_array());
}

// A HOME of its own with the data folder's paths.
struct StateHome {
    // dir is declared first, so it exists when the members after it are initialised from it.
    TempDir dir;
    HomeAt home{dir.path()};
    std::string data = dir / ".quorvale";
    std::string state = data + "/state.json";
    std::string tmp = data + "/state.json.tmp";
};

// The written file, with its one fresh timestamp swapped for "@NOW@" so it can
// be compared with an expected file byte for byte.
std::string normalised_state(const std::string& path, const std::string& before, const std::string& after) {
    // The stamp must lie between the texts taken just before and after the write, compared as
    // strings.
    auto text = read_file(path);
    if (!text) return "<missing>";
    Json j = Json::parse(*text);
    std::string at = j["recents"][0]["openedAt"];
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    // Only the first match with exactly this spacing is replaced; if the written spacing differs,
    // the text comes back unchanged and the fixture comparison fails. Example: "openedAt":
    // "<stamp>" becomes "openedAt": "@NOW@".
    std::string quoted = "\"openedAt\": \"" + at + "\"";
    auto pos = text->find(quoted);
    if (pos == std::string::npos) return *text;
    return text->replace(pos, quoted.size(), "\"openedAt\": \"@NOW@\"");
}

TEST(StateFile, WrittenByteForByte) {
    struct Case {
        const char* what;
        std::optional<std::string> previous;  // nullopt: no state file yet
        std::string path;
        std::string expected;
    } cases[] = {
        {"first call", std::nullopt, "/p/Alpha", "one-entry.expected.json"},
        {"thirty entries", fixture("thirty-recents.json"), "/p/Alpha", "thirty-recents.expected.json"},
        {"other members", fixture("other-members.json"), "/p/Alpha", "other-members.expected.json"},
        {"escapes", std::nullopt,
         "/p/\"q\"\\x/\b\f\n\r\t\x01\x1f\x7f/caf\u00e9/\u20ac\U0001F600", "escapes.expected.json"},
        {"blank", "", "/p/Alpha", "one-entry.expected.json"},
        {"white space", " \n\t \u00a0", "/p/Alpha", "one-entry.expected.json"},
        {"invalid JSON", "{\"recents\": [", "/p/Alpha", "one-entry.expected.json"},
        {"trailing text", "{\"recents\": []} {}", "/p/Alpha", "one-entry.expected.json"},
        {"not UTF-8", "{\"recents\": [\"\xc3\x28\"]}", "/p/Alpha", "one-entry.expected.json"},
        {"recents an object", "{\"recents\": {\"path\": \"/q\"}}", "/p/Alpha", "one-entry.expected.json"},
        {"only the same path", "{\"recents\": [{\"path\": \"/p/Alpha\", \"name\": \"x\"}]}", "/p/Alpha",
         "one-entry.expected.json"},
    };
    // Each case starts from a fresh home; when previous is nullopt the data folder is not created
    // either, so write_active_project must make it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StateHome h;
        if (c.previous) {
            std::filesystem::create_directories(h.data);
            write_file(h.state, *c.previous);
        }
        std::string before = chrono_now_iso();
        auto r = qv::projects::write_active_project(c.path);
        std::string after = chrono_now_iso();
        ASSERT_TRUE(r.ok()) << r.error();
        // Blank, invalid, trailing, non-UTF-8 and wrong-type previous files give the same bytes as
        // a first call, and so does a list holding only the path being opened.
        EXPECT_EQ(normalised_state(h.state, before, after), fixture(c.expected));
        struct stat st;
        ASSERT_EQ(::stat(h.state.c_str(), &st), 0);
        // Only the permission bits are compared: the file must be readable and writable by its
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(h.tmp));
    }
}

TEST(StateFile, ThroughTheCommand) {
    StateHome h;
    // Run as a task, set_active_project yields null on success; the second call with the same path
    // must not add a second entry.
    shell::CommandResult r = run_task(set_active_project("/p/Alpha"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    shell::CommandResult again = run_task(set_active_project("/p/Alpha"));
    ASSERT_TRUE(again.ok());
    Json j = Json::parse(*read_file(h.state));
    EXPECT_EQ(j["recents"].size(), 1u);
    EXPECT_EQ(j["currentProjectPath"], "/p/Alpha");
}

TEST(StateFile, LeftoverTemporaryFileIsTruncated) {
    StateHome h;
    std::filesystem::create_directories(h.data);
    // The leftover is far longer than the new state, so if it were reused without truncation its
    // tail would follow the JSON and the parse below would fail.
    write_file(h.tmp, std::string(10000, 'x'));
    ASSERT_TRUE(qv::projects::write_active_project("/p/Alpha").ok());
    EXPECT_FALSE(Json::parse(*read_file(h.state), nullptr, false).is_discarded());
    EXPECT_FALSE(std::filesystem::exists(h.tmp));
}

// A FIFO planted at the state file's path is not waited on: it counts as no
// previous state and is replaced by the new file.
TEST(StateFile, FifoAtTheStatePathIsReplacedWithoutWaiting) {
    StateHome h;
    std::filesystem::create_directories(h.data);
    // Opening a FIFO with no writer for reading blocks, so the call returning at all shows it did
    // not wait on the FIFO.
    ASSERT_EQ(::mkfifo(h.state.c_str(), 0600), 0);
    ASSERT_TRUE(write_active_project("/p/Alpha").ok());
    struct stat st;
    // lstat, so a link at the state path could not pass as a regular file.
    ASSERT_EQ(::lstat(h.state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Json::parse(*read_file(h.state))["currentProjectPath"], "/p/Alpha");
}

// A link planted at the temporary path is replaced, never written through:
// its target keeps its bytes and its mode.
TEST(StateFile, LinkAtTheTemporaryPathIsNotFollowed) {
    StateHome h;
    std::filesystem::create_directories(h.data);
    const std::string target = h.dir / "victim";
    write_file(target, "precious");
    ::chmod(target.c_str(), 0644);
    // If the writer opened the temporary path through the link, the victim would receive the new
    // state and the mode of the state file.
    std::filesystem::create_symlink(target, h.tmp);
    ASSERT_TRUE(write_active_project("/p/Alpha").ok());
    EXPECT_EQ(read_file(target), "precious");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // lstat shows the state path is a regular file of its own, not a link to the victim.
    ASSERT_EQ(::lstat(h.state.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Json::parse(*read_file(h.state))["currentProjectPath"], "/p/Alpha");
    // symlink_status, so a dangling link left at the temporary path would still count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(h.tmp)));
}

TEST(StateFile, FailuresNameTheStepAndLeaveTheStateFile) {
    {
        SCOPED_TRACE("no home");
        TempDir d;
        // HomeAt is set up first and HOME then removed, so looking up the home fails and the fixed
        // message comes back.
        HomeAt home(d.path());
        ::unsetenv("HOME");
        auto r = qv::projects::write_active_project("/p/A");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Couldn't resolve $HOME / %USERPROFILE%.");
    }
    {
        SCOPED_TRACE("home is a file");
        TempDir d;
        write_file(d / "f", "x");
        // HOME is a regular file, so creating the data folder under it fails with ENOTDIR; the
        // message names the step and the full path.
        HomeAt home(d / "f");
        auto r = qv::projects::write_active_project("/p/A");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "create " + (d / "f") + "/.quorvale: Not a directory (os error 20)");
    }
    {
        SCOPED_TRACE("home's parents are missing");
        TempDir d;
        // Missing parents of HOME are created along with the data folder.
        HomeAt home(d / "a/b/c");
        ASSERT_TRUE(qv::projects::write_active_project("/p/A").ok());
        EXPECT_TRUE(std::filesystem::exists(d / "a/b/c/.quorvale/state.json"));
    }
    {
        SCOPED_TRACE("temporary file cannot be written");
        StateHome h;
        // A folder at the temporary path makes the write fail with EISDIR; the state file keeps
        // its bytes because the rename never runs.
        std::filesystem::create_directories(h.tmp);
        write_file(h.state, "{\"v\": 1}");
        auto r = qv::projects::write_active_project("/p/A");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "write " + h.tmp + ": Is a directory (os error 21)");
        EXPECT_EQ(read_file(h.state), "{\"v\": 1}");
    }
    {
        SCOPED_TRACE("rename fails: a folder holds the state file's place");
        StateHome h;
        // A folder at the state path makes the rename fail; the temporary file is left in place
        // holding the new state, and the message joins the two paths with an arrow.
        std::filesystem::create_directories(h.state + "/inside");
        auto r = qv::projects::write_active_project("/p/A");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "rename " + h.tmp + " \u2192 " + h.state + ": Is a directory (os error 21)");
        Json left = Json::parse(*read_file(h.tmp));
        EXPECT_EQ(left["currentProjectPath"], "/p/A");
    }
    // Root can read a file with mode 0, so this case runs only for other users.
    if (::geteuid() != 0) {
        SCOPED_TRACE("unreadable state file counts as empty");
        StateHome h;
        std::filesystem::create_directories(h.data);
        write_file(h.state, "{\"recents\": [{\"path\": \"/q\"}]}");
        ::chmod(h.state.c_str(), 0);
        ASSERT_TRUE(qv::projects::write_active_project("/p/A").ok());
        EXPECT_EQ(Json::parse(*read_file(h.state))["recents"].size(), 1u);
    }
}

// Overlapping calls from many tasks at once: none may start from a state that
// another call has already replaced, so a round of fewer than 20 distinct
// paths must leave every one of them in the list. A reader meanwhile sees a
// complete document every time.
TEST(StateFile, OverlappingCallsDoNotInterleave) {
    StateHome h;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::string reader_failure;
    // The reader loops until done, parsing whatever is at the state path; a missing file is just
    // retried, and the first incomplete or non-object text is kept in reader_failure and ends the
    // loop.
    std::thread reader([&] {
        while (!done) {
            if (auto t = read_file(h.state)) {
                Json j = Json::parse(*t, nullptr, false);
                if (j.is_discarded() || !j.is_object() || j["v"] != 1) {
                    reader_failure = *t;
                    return;
                }
                ++reads;
            }
        }
    });
    // Nineteen paths a round stay below the 20-entry limit, so every path of a round survives
    // unless one call started from a state another call had already replaced.
    constexpr int kRounds = 15, kCalls = 19;
    auto rounds = [&] {
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<std::optional<shell::CommandResult>>> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(start_task(set_active_project("/r" + std::to_string(round) + "/p" + std::to_string(i))));
        }
        // Every call of a round finishes before the file is read, so the round's nineteen paths
        // are the newest.
        for (auto& f : calls) ASSERT_TRUE(f.get()->ok());
        Json j = Json::parse(*read_file(h.state));
        const Json& recents = j["recents"];
        // Round 0 starts with no file and leaves 19 entries; from round 1 on, the list is full at
        // 20, this round's 19 plus the newest path of the round before.
        ASSERT_EQ(recents.size(), round == 0 ? 19u : 20u);
        std::set<std::string> this_round, all;
        for (const auto& e : recents) {
            all.insert(e["path"].get<std::string>());
            if (e["path"].get<std::string>().rfind("/r" + std::to_string(round) + "/", 0) == 0)
                this_round.insert(e["path"].get<std::string>());
        }
        EXPECT_EQ(this_round.size(), size_t(kCalls)) << "lost update in round " << round;
        // No path appears twice in the list.
        EXPECT_EQ(all.size(), recents.size());
        // The current path must be the front entry.
        EXPECT_EQ(j["currentProjectPath"], recents[0]["path"]);
    }
    };
    rounds();
    // Plain threads too, straight into the blocking body.
    std::vector<std::thread> threads;
    // Eight threads write two paths each, 16 distinct paths in all, which is below 20, so all must
    // remain after the joins.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2; ++i) (void)qv::projects::write_active_project("/t" + std::to_string(t) + "/" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    // The reader stops only after every writer has finished, so it watched the whole run.
    done = true;
    reader.join();
    EXPECT_EQ(reader_failure, "");
    Json j = Json::parse(*read_file(h.state));
    std::set<std::string> threaded;
    for (const auto& e : j["recents"])
        if (e["path"].get<std::string>().rfind("/t", 0) == 0) threaded.insert(e["path"].get<std::string>());
    EXPECT_EQ(threaded.size(), 16u);
}

}  // namespace
