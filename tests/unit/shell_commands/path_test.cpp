// Path text operations and folder ids of the path area.
#include "test_call.h"
#include "shell/bridge/core_commands.h"
#include "shell/bridge/core_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using shell::Json;
namespace path = shell::path;

// normalize collapses repeated slashes, drops "." segments, keeps a trailing slash and gives "."
// for empty input. A ".." cancels the segment before it. Above the root a ".." is dropped, but at
// the start of a relative path it is kept. Trace "a/../../b": the first ".." cancels a, the second
// has nothing to cancel and stays, giving "../b".
TEST(PathText, Normalize) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},           {".", "."},         {"./", "./"},          {"/", "/"},
        {"//", "/"},         {"/a//b/", "/a/b/"}, {"a/./b", "a/b"},      {"a/../b", "b"},
        {"/../a", "/a"},     {"../a", "../a"},   {"a/../../b", "../b"}, {"../../a/..", "../.."},
        {"/a/b/../../..", "/"}, {"a/..", "."},   {"a/../", "./"},       {"/foo/bar//baz/asdf/quux/..", "/foo/bar/baz/asdf"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(path::normalize(in), want) << '"' << in << '"';
}

TEST(PathText, JoinAndResolve) {
    // No parts, or only empty ones, give ".". Otherwise the parts are joined with "/" and
    // normalized, so a later absolute part such as "/b" does not restart the path.
    EXPECT_EQ(path::join({}), ".");
    EXPECT_EQ(path::join({"", ""}), ".");
    EXPECT_EQ(path::join({"/foo", "bar", "baz/asdf", "quux", ".."}), "/foo/bar/baz/asdf");
    EXPECT_EQ(path::join({"a", "/b"}), "a/b");
    EXPECT_EQ(path::join({"a/", "", "b/"}), "a/b/");

    // resolve starts from the cwd and lets the last absolute part restart the path, so
    // "/tmp/file/" wins over "/foo/bar". The result is normalized without a trailing slash. In the
    // third case all parts are relative, so they land under /home/u, and "png/../gif" becomes
    // "gif".
    EXPECT_EQ(path::resolve({"/foo/bar", "./baz"}, "/cwd"), "/foo/bar/baz");
    EXPECT_EQ(path::resolve({"/foo/bar", "/tmp/file/"}, "/cwd"), "/tmp/file");
    EXPECT_EQ(path::resolve({"wwwroot", "static_files/png/", "../gif/image.gif"}, "/home/u"),
              "/home/u/wwwroot/static_files/gif/image.gif");
    EXPECT_EQ(path::resolve({}, "/home/u"), "/home/u");
    // Empty parts are skipped, and ".." applied to /home/u gives /home.
    EXPECT_EQ(path::resolve({"", ".."}, "/home/u"), "/home");
    // ".." past the root stops at "/".
    EXPECT_EQ(path::resolve({"../../../.."}, "/a/b"), "/");
}

// Trailing slashes are ignored first, so "/x/y.md//" gives "y.md" and "/x". A leading "//"
// survives as a dirname. extname runs from the last dot of the basename unless that dot is its
// first character, so ".bashrc" and ".." have none, while "a.." and "file." give ".".
TEST(PathText, BasenameDirnameExtname) {
    struct Case {
        const char *in, *base, *dir, *ext;
    } cases[] = {
        {"/foo/bar/baz.html", "baz.html", "/foo/bar", ".html"},
        {"/foo/bar/", "bar", "/foo", ""},
        {"foo", "foo", ".", ""},
        {"", "", ".", ""},
        {"/", "", "/", ""},
        {"//a", "a", "//", ""},
        {"/a", "a", "/", ""},
        {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
        {".bashrc", ".bashrc", ".", ""},
        {"a/.bashrc", ".bashrc", "a", ""},
        {"file.", "file.", ".", "."},
        {"..", "..", ".", ""},
        {"a..", "a..", ".", "."},
        {"/x/y.md//", "y.md", "/x", ".md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::basename(c.in), c.base) << '"' << c.in << '"';
        EXPECT_EQ(path::dirname(c.in), c.dir) << '"' << c.in << '"';
        EXPECT_EQ(path::extname(c.in), c.ext) << '"' << c.in << '"';
    }
    // The suffix is removed only when it ends the name and something is left, so a match of the
    // whole name is not removed.
    EXPECT_EQ(path::basename("/a/b.html", ".html"), "b");
    EXPECT_EQ(path::basename("/a/b.html", "b.html"), "b.html");  // never down to nothing
    EXPECT_EQ(path::basename("/a/b.html", ".md"), "b.html");
    EXPECT_TRUE(path::is_absolute("/a"));
    EXPECT_FALSE(path::is_absolute("a/b"));
    EXPECT_FALSE(path::is_absolute(""));
}

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
public:
    // Reads the old value before changing anything; a null value unsets the variable for the
    // object's lifetime.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts back what was there, or unsets the variable if nothing was. Objects in one test are
    // destroyed in reverse order, so several of them restore the environment step by step.
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name passed in must outlive the object; the literals used
    // here do.
    const char* name_;
    // Empty when the variable was unset before.
    std::optional<std::string> old_;
};

// Runs resolve_directory through the core command table. Returns the path on success, or the
// rejection text after "error: ". The default handle carries no core; app-* folders are only asked
// for with the real one.
std::string resolve_dir(const Json& args, shell::AppHandle app = {}) {
    testing_support::TestCall t("plugin:path|resolve_directory", args, app);
    EXPECT_TRUE(shell::handle_core_command("path", "resolve_directory", t.call));
    if (t.responder->ok() == true) return t.responder->value().get<std::string>();
    return "error: " + t.error();
}

// An absolute XDG value is used as it is, while a relative one is ignored in favour of the default
// under HOME: XDG_DATA_HOME is relative here, so data is /home/qv/.local/share. With TMPDIR unset,
// temp is /tmp, and with no runtime variable that folder is an error. The app-* folders add the
// configured identifier to their base, and app-log adds it to the state base followed by "logs".
TEST(PathDirectories, XdgFoldersWithFallbacks) {
    EnvVar home("HOME", "/home/qv");
    EnvVar config("XDG_CONFIG_HOME", "/cfg");
    EnvVar data("XDG_DATA_HOME", "relative/ignored");
    EnvVar cache("XDG_CACHE_HOME", nullptr);
    EnvVar state("XDG_STATE_HOME", nullptr);
    EnvVar tmp("TMPDIR", nullptr);
    EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
    shell::AppHandle app(testing_support::make_core());

    EXPECT_EQ(resolve_dir({{"directory", "home"}}), "/home/qv");
    EXPECT_EQ(resolve_dir({{"directory", "config"}}), "/cfg");
    EXPECT_EQ(resolve_dir({{"directory", "data"}}), "/home/qv/.local/share");
    EXPECT_EQ(resolve_dir({{"directory", "cache"}}), "/home/qv/.cache");
    EXPECT_EQ(resolve_dir({{"directory", "temp"}}), "/tmp");
    EXPECT_EQ(resolve_dir({{"directory", "runtime"}}), "error: the runtime folder is not known");
    EXPECT_EQ(resolve_dir({{"directory", "app-config"}}, app), "/cfg/app.quorvale.desktop");
    EXPECT_EQ(resolve_dir({{"directory", "app-data"}}, app), "/home/qv/.local/share/app.quorvale.desktop");
    EXPECT_EQ(resolve_dir({{"directory", "app-log"}}, app), "/home/qv/.local/state/app.quorvale.desktop/logs");
    // The extra path is normalized before it is appended, so "x/../y" adds only "y".
    EXPECT_EQ(resolve_dir({{"directory", "app-cache"}, {"path", "x/../y"}}, app),
              "/home/qv/.cache/app.quorvale.desktop/y");
    // Folder ids match case-sensitively.
    EXPECT_EQ(resolve_dir({{"directory", "Home"}}), "error: unknown directory `Home`");
    EXPECT_EQ(resolve_dir({{"directory", 1}}),
              "error: invalid args `directory` for command `plugin:path|resolve_directory`: invalid type: integer "
              "`1`, expected a string");
}

TEST(PathCommands, ArgumentsAndAnswers) {
    struct Case {
        const char* command;
        Json args;
        Json want;  // a string for an error text, else the value
        bool ok;
    } cases[] = {
        {"normalize", {{"path", "/a/./b/../c"}}, "/a/c", true},
        {"join", {{"paths", {"a", "b", "../c"}}}, "a/c", true},
        {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b", true},
        {"basename", {{"path", "/a/b.txt"}, {"ext", nullptr}}, "b.txt", true},
        {"dirname", {{"path", "/a/b.txt"}}, "/a", true},
        {"extname", {{"path", "/a/b.txt"}}, ".txt", true},
        {"is_absolute", {{"path", "a"}}, false, true},
        {"resolve", {{"paths", {"/x", "y"}}}, "/x/y", true},
        {"normalize", Json::object(),
         "invalid args `path` for command `plugin:path|normalize`: command plugin:path|normalize missing required key "
         "path",
         false},
        {"join", {{"paths", {"a", 2}}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: integer `2`, expected a string", false},
        {"join", {{"paths", "a"}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a sequence", false},
    };
    // ok() must be set for each case, so every command is answered and not just claimed. Errors
    // are compared as text.
    for (const auto& c : cases) {
        testing_support::TestCall t(std::string("plugin:path|") + c.command, c.args);
        ASSERT_TRUE(shell::handle_core_command("path", c.command, t.call)) << c.command;
        ASSERT_TRUE(t.responder->ok().has_value());
        EXPECT_EQ(*t.responder->ok(), c.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(t.responder->value(), c.want) << c.command << " " << c.args.dump();
    }
    // A bytes payload instead of a JSON object is refused with its own text, naming the first
    // required key.
    testing_support::TestCall bytes("plugin:path|dirname", std::vector<uint8_t>{1});
    ASSERT_TRUE(shell::handle_core_command("path", "dirname", bytes.call));
    EXPECT_EQ(bytes.error(),
              "invalid args `path` for command `plugin:path|dirname`: command plugin:path|dirname expected a value for "
              "key path but the IPC call used a bytes payload");

    testing_support::TestCall unknown("plugin:path|sep", Json::object());
    // An unknown command in the path area is not claimed and gets no answer.
    EXPECT_FALSE(shell::handle_core_command("path", "sep", unknown.call));
    EXPECT_FALSE(unknown.responder->ok().has_value());
}

}  // namespace
