// The sign-in against a loopback TLS server and a real keyring. Runs under
// tests/support/with_keyring.sh (QV_TEST_KEYRING names the mode); a suite run
// elsewhere is skipped.
#include "cloud/cloud_api.h"
#include "cloud/deep_link.h"
#include "cloud/keychain.h"
#include "cloud/signin_commands.h"
#include "shell/core/app_core.h"
#include "shell/base/file_io.h"
#include "shell/http/http_client.h"
#include "shell/process/child.h"
#include "shell/process/line_reader.h"
#include "tls_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;
namespace cloud = qv::cloud;
using Clock = std::chrono::steady_clock;

// True only when QV_TEST_KEYRING is set and equal to mode; an unset variable matches no mode.
bool in_mode(const char* mode) {
    const char* m = std::getenv("QV_TEST_KEYRING");
    return m && std::string(m) == mode;
}
// Ends the test as skipped unless with_keyring.sh set the named mode. It serves the tests that do
// not use the Cloud fixture, whose SetUp does the same check for "unlocked".
#define REQUIRE_MODE(m) \
    if (!in_mode(m)) GTEST_SKIP() << "needs with_keyring.sh " m

// Paths on the loopback server. Routes are keyed by them, and recorded request URLs are compared
// with them.
const char* kExchangePath = "/api/auth/desktop/exchange";
const char* kMcpPath = "/api/auth/desktop/mcp-token";

// Members are built in declaration order, and each needs the one before it: the CA is written into
// dir, and the server serves the CA's leaf.
struct Env {
    qv_test::ScratchDir dir{"qv-cloud"};
    qv_test::TestCa ca = qv_test::make_test_ca(dir.path());
    qv_test::TlsServer server{ca};
};
// Built once, on first use, and never deleted. Building it also makes the HTTP client trust the
// test CA and points the cloud API at the loopback server, so every cloud call made after the
// first env() goes there.
Env& env() {
    static Env* e = [] {
        auto* p = new Env;
        shell::http::trust_extra_ca_for_tests(p->ca.ca_pem);
        cloud::use_api_origin_for_tests(p->server.origin());
        return p;
    }();
    return *e;
}

// Any read failure becomes nullopt, so EXPECT_FALSE(read_file(p)) asserts that p is absent or
// unreadable.
std::optional<std::string> read_file(const std::string& path) {
    auto r = shell::read_whole_file(path);
    if (!r) return std::nullopt;
    return *r;
}

// Sets HOME to a fresh folder (USERPROFILE unset) for one test.
class Home {
public:
    // USERPROFILE is unset so that only HOME can name the home folder; the "$HOME / %USERPROFILE%"
    // error text shows that both are consulted.
    Home() {
        if (const char* h = std::getenv("HOME")) old_ = h;
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::unsetenv("USERPROFILE");
    }
    // Restores HOME only when there was one, which undoes tests that repointed or unset it. This
    // body runs before the scratch folder member is removed.
    ~Home() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
    }
    std::string data() const { return dir_ / ".quorvale"; }
    std::string token_file() const { return dir_ / ".quorvale/cloud.json"; }
    const std::string& path() const { return dir_.path(); }

private:
    qv_test::ScratchDir dir_{"qv-home"};
    std::optional<std::string> old_;
};

// Standard error of the calls made while it lives.
class StderrCapture {
public:
    // Flushes stdio first so that output buffered earlier is not caught. It then keeps a duplicate
    // of descriptor 2 for restoring, points descriptor 2 at the file, and closes the extra
    // descriptor it opened.
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores standard error first so that everything written is in the file, then splits the
    // text on newlines. A final line without a newline gets "<no newline>" appended, so "a\nb"
    // yields {"a", "b<no newline>"} and the missing newline fails an exact comparison.
    std::vector<std::string> lines() {
        restore();
        std::vector<std::string> out;
        std::string text = read_file(file_).value_or("");
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        if (start < text.size()) out.push_back(text.substr(start) + "<no newline>");
        return out;
    }
    ~StderrCapture() { restore(); }

private:
    // A saved_ of -1 marks standard error as already restored, so lines() and the destructor may
    // both call this.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    // dir_ is declared before file_ because file_ is built from it.
    qv_test::ScratchDir dir_{"qv-stderr"};
    std::string file_ = dir_ / "stderr";
    int saved_ = -1;
};

class Cloud : public ::testing::Test {
protected:
    // Every test here needs an unlocked keyring. Routes and the request log are reset, and any
    // stored sign-in token is deleted, so no test sees what an earlier one left. The delete's
    // result is ignored because there may be nothing to delete.
    void SetUp() override {
        if (!in_mode("unlocked")) GTEST_SKIP() << "needs with_keyring.sh unlocked";
        server().set_routes(json::object());
        server().clear_log();
        (void)cloud::delete_signin_token();
    }
    qv_test::TlsServer& server() { return env().server; }
    std::string url(const char* path) { return server().origin() + path; }
    // A route spec with a status and a body; other tests also give headers, delayMs, jitterMs and
    // hang.
    static json reply(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
    // An ASSERT inside a helper returns only from the helper, so a failed store is reported but
    // the test goes on.
    static void store(const std::string& token) {
        auto r = cloud::store_signin_token(token);
        ASSERT_TRUE(r.ok()) << r.error();
    }
};

// A want that starts with "=" expects success with the rest as the token, so "=" alone expects an
// empty token and blanks are kept. Only 200 is accepted: 201, 204 and 307 give a status text,
// while 4xx and 5xx come back as the HTTP client's error naming the URL. The token must be a
// string member of an object.
TEST_F(Cloud, ExchangeReplies) {
    struct Case {
        json route;
        std::string want;  // "=text": the token; otherwise the error text
    } cases[] = {
        {reply(200, R"({"token":"sess-1"})"), "=sess-1"},
        {reply(200, R"({"token":""})"), "="},
        {reply(200, R"({"z":1,"token":" spaced ","a":[1]})"), "= spaced "},
        {reply(201, R"({"token":"x"})"), "exchange returned status 201"},
        {reply(204, ""), "exchange returned status 204"},
        {reply(307, R"({"token":"x"})"), "exchange returned status 307"},
        {reply(401, R"({"error":"no"})"), "exchange request failed: " + url(kExchangePath) + ": status code 401"},
        {reply(503, ""), "exchange request failed: " + url(kExchangePath) + ": status code 503"},
        {reply(200, R"({"token":5})"), "exchange response missing token"},
        {reply(200, R"(["token","x"])"), "exchange response missing token"},
        {reply(200, R"({"tokens":"x"})"), "exchange response missing token"},
        {reply(200, R"({"token":null})"), "exchange response missing token"},
        {reply(200, R"("token")"), "exchange response missing token"},
        // Ours: replies are capped at 1 MiB and 128 levels of nesting.
        {reply(200, "{\"token\":\"" + std::string(1 << 20, 'x') + "\"}"),
         "exchange request failed: " + url(kExchangePath) + ": response body exceeds 1048576 bytes"},
        {reply(200, "{\"token\":\"t\",\"a\":" + std::string(200, '[') + std::string(200, ']') + "}"),
         "exchange body parse failed: nesting deeper than 128 levels"},
        {reply(200, "{\"token\":\"t\",\"a\":" + std::string(127, '[') + std::string(127, ']') + "}"), "=t"},
    };
    // The last three cases probe the limits. 1<<20 x's plus the wrapper exceed 1048576 bytes. 200
    // nested arrays exceed 128 levels. 127 arrays inside the outer object make exactly 128 levels,
    // which is accepted.
    for (const auto& c : cases) {
        // Failures in the loop are tagged with the route. An ASSERT ends the whole test at the
        // first failing case.
        SCOPED_TRACE(c.route.dump());
        server().clear_log();
        server().route(kExchangePath, c.route);
        auto r = cloud::exchange_code_for_token("abc");
        // want is non-empty in every case, so front() always has a character to read.
        if (c.want.front() == '=') {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, c.want.substr(1));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.want);
        }
        // The log was cleared for this case, so exactly one request is expected. It is the same
        // whatever the reply: a POST of {"code":"abc"} as JSON, with no authorization header.
        auto log = server().requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].method, "POST");
        EXPECT_EQ(log[0].url, kExchangePath);
        EXPECT_EQ(log[0].body, R"({"code":"abc"})");
        EXPECT_EQ(log[0].header("content-type"), "application/json");
        EXPECT_FALSE(log[0].has_header("authorization"));
    }
}

// Bodies that are not JSON all give the parse-failure prefix. One body holds "secret" inside an
// unterminated string, and the error must not contain that word, so the parser's message may not
// echo what it read.
TEST_F(Cloud, ExchangeBodiesThatAreNoJson) {
    const std::string bodies[] = {"not json", R"({"token":"unterminated-secret)", "", std::string(200, '[')};
    for (const auto& body : bodies) {
        server().route(kExchangePath, reply(200, body));
        auto r = cloud::exchange_code_for_token("abc");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("exchange body parse failed: ", 0), 0u) << r.error();
        EXPECT_EQ(r.error().find("secret"), std::string::npos) << "the reader's text shows what it read";
    }
}

// The 302 is followed to /moved. A failure there names the final URL and the URL it was redirected
// from, and a 200 there supplies the token.
TEST_F(Cloud, ExchangeRedirects) {
    server().route(kExchangePath, {{"status", 302}, {"headers", {{"Location", "/moved"}}}});
    server().route("/moved", reply(401, ""));
    auto r = cloud::exchange_code_for_token("abc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "exchange request failed: " + url("/moved") + ": status code 401 (redirected from " +
                             url(kExchangePath) + ")");
    server().route("/moved", reply(200, R"({"token":"after-redirect"})"));
    r = cloud::exchange_code_for_token("abc");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "after-redirect");
}

TEST_F(Cloud, RefreshWritesTheWholeReplySorted) {
    Home home;
    store("session-token-1");
    server().route(kMcpPath, reply(200, R"({"token":"acc","expiresAt":"2030-01-01T00:00:00Z","b":{"z":1,"a":"\u00e9x"}})"));
    ::mode_t old = ::umask(0277);  // the file is owner read and write whatever the umask
    auto r = cloud::refresh_cloud_token();
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(home.token_file()), "{\"b\":{\"a\":\"\xC3\xA9x\",\"z\":1},\"expiresAt\":\"2030-01-01T00:00:00Z\",\"token\":\"acc\"}");
    struct stat st;
    ASSERT_EQ(::stat(home.token_file().c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits as well, so those bits must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The temporary file used for the write is gone afterwards.
    EXPECT_FALSE(read_file(home.token_file() + ".tmp"));
    auto log = server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].header("authorization"), "Bearer session-token-1");
    EXPECT_EQ(log[0].header("content-length"), "0");
    EXPECT_EQ(log[0].body, "");
}

// The folders a refresh makes get the default permissions plus the owner's
// own use: under a strict umask the application could otherwise not write into
// the folder it has just made (and root, which can, would never notice).
TEST_F(Cloud, TheFoldersARefreshMakesStayUsableByTheirOwner) {
    store("session-token-umask");
    server().route(kMcpPath, reply(200, R"({"token":"acc"})"));
    // Each expected mode is the default 0777 less the umask, plus the owner's rwx: 0277 gives 0500
    // | 0700 = 0700, 0022 gives 0755, and 0002 gives 0775.
    const struct {
        ::mode_t umask;
        unsigned want;
    } cases[] = {{0277, 0700}, {0077, 0700}, {0022, 0755}, {0002, 0775}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umask);
        // Each round gets its own scratch folder, so the folders are new every time. The keyring
        // token stored above serves all the rounds.
        Home home;
        // A home folder that is missing too: both are made.
        const std::string missing_home = home.path() + "/not-yet";
        ::setenv("HOME", missing_home.c_str(), 1);
        ::mode_t old = ::umask(c.umask);
        auto r = cloud::refresh_cloud_token();
        ::umask(old);
        ASSERT_TRUE(r.ok()) << r.error();
        for (const std::string& folder : {missing_home, missing_home + "/.quorvale"}) {
            struct stat st;
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 07777, c.want) << folder;
        }
        // The file holds exactly the reply body.
        EXPECT_EQ(read_file(missing_home + "/.quorvale/cloud.json"), R"({"token":"acc"})");
    }
    // A folder that was there keeps its mode.
    Home home;
    // mkdir's mode is reduced by the umask, so chmod sets exactly 0750 before the refresh.
    ASSERT_EQ(::mkdir(home.data().c_str(), 0750), 0);
    ASSERT_EQ(::chmod(home.data().c_str(), 0750), 0);
    ASSERT_TRUE(cloud::refresh_cloud_token().ok());
    struct stat st;
    ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Each failing reply must leave the earlier file byte for byte as it was.
TEST_F(Cloud, RefreshFailuresLeaveTheFileAsItWas) {
    Home home;
    store("session-token-2");
    ASSERT_TRUE(shell::create_dir_all(home.data()).ok());
    const std::string before = R"({"token":"previous"})";
    ASSERT_TRUE(shell::write_whole_file(home.token_file(), before, 0600, false).ok());
    struct Case {
        json route;
        std::string want;
    } cases[] = {
        {reply(201, R"({"token":"x"})"), "mcp-token returned status 201"},
        {reply(204, ""), "mcp-token returned status 204"},
        {reply(401, ""), "mcp-token request failed: " + url(kMcpPath) + ": status code 401"},
        {reply(200, R"({"token":7})"), "mcp-token response missing token"},
        {reply(200, R"([{"token":"x"}])"), "mcp-token response missing token"},
        {reply(200, "<html>"), ""},  // a parse failure: checked by its prefix
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route.dump());
        server().route(kMcpPath, c.route);
        auto r = cloud::refresh_cloud_token();
        ASSERT_FALSE(r.ok());
        if (c.want.empty()) {
            EXPECT_EQ(r.error().rfind("mcp-token parse failed: ", 0), 0u) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.want);
        }
        EXPECT_EQ(read_file(home.token_file()), before);
    }
}

// SetUp deleted the session token, so the refresh removes the token file and sends nothing. A
// second refresh, with no file left to remove, still succeeds, and the start-up refresh prints no
// line.
TEST_F(Cloud, RefreshWithoutASessionTokenRemovesTheFile) {
    Home home;
    ASSERT_TRUE(shell::create_dir_all(home.data()).ok());
    ASSERT_TRUE(shell::write_whole_file(home.token_file(), "{}", 0600, false).ok());
    server().route(kMcpPath, reply(200, R"({"token":"x"})"));
    auto r = cloud::refresh_cloud_token();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(read_file(home.token_file()));
    EXPECT_TRUE(server().requests().empty());
    r = cloud::refresh_cloud_token();  // nothing to remove is no failure either
    ASSERT_TRUE(r.ok()) << r.error();
    // The start-up thread's body says nothing then.
    StderrCapture cap;
    cloud::refresh_token_at_startup();
    EXPECT_TRUE(cap.lines().empty());
}

// The three requests counted at the end come from the first three blocks. So even the block that
// fails to make the data folder reaches the server first, while the block without HOME makes no
// request.
TEST_F(Cloud, RefreshFolderAndFileFailures) {
    store("session-token-3");
    server().route(kMcpPath, reply(200, R"({"token":"acc"})"));
    {
        // The home folder is a file: the data folder cannot be made.
        Home home;
        ASSERT_TRUE(shell::write_whole_file(home.path() + "/plain", "", 0600, false).ok());
        ::setenv("HOME", (home.path() + "/plain").c_str(), 1);
        auto r = cloud::refresh_cloud_token();
        ASSERT_FALSE(r.ok());
        // The text is the system error's message followed by its number, written as "(os error
        // N)".
        EXPECT_EQ(r.error(), "mkdir failed: Not a directory (os error 20)");
    }
    {
        // A folder where the file should be.
        Home home;
        ASSERT_TRUE(shell::create_dir_all(home.token_file()).ok());
        auto r = cloud::refresh_cloud_token();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "write cloud.json failed: Is a directory (os error 21)");
        // The temporary file would hold the access token, so a failed write must leave no
        // temporary file behind.
        EXPECT_FALSE(read_file(home.token_file() + ".tmp")) << "the temporary file holds a token";
    }
    {
        // A link planted at the temporary name is removed, not written through.
        Home home;
        ASSERT_TRUE(shell::create_dir_all(home.data()).ok());
        const std::string victim = home.path() + "/victim";
        ASSERT_TRUE(shell::write_whole_file(victim, "keep", 0600, false).ok());
        // cloud.json.tmp is a link to victim. The refresh still succeeds, victim keeps "keep", and
        // cloud.json holds the reply.
        ASSERT_EQ(::symlink(victim.c_str(), (home.token_file() + ".tmp").c_str()), 0);
        auto r = cloud::refresh_cloud_token();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_EQ(read_file(home.token_file()), R"({"token":"acc"})");
    }
    {
        // No home folder: its text, before the keyring is asked, and so
        // before any request, though a session token is stored.
        Home home;
        ::unsetenv("HOME");
        store("session-without-home");
        // The count is taken first because requests from the earlier blocks are in the log too.
        const size_t before = server().requests().size();
        auto r = cloud::refresh_cloud_token();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Couldn't resolve $HOME / %USERPROFILE%.");
        EXPECT_EQ(server().requests().size(), before) << "a request was made without a home folder";
        (void)cloud::delete_signin_token();
        // cloud_token_path fails with the same text when HOME is unset.
        auto p = cloud::cloud_token_path();
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), "Couldn't resolve $HOME / %USERPROFILE%.");
    }
    EXPECT_EQ(server().requests().size(), 3u);
}

// The keyring keeps a token byte for byte, leading and trailing blanks included, and it tells a
// stored empty token apart from no token at all.
TEST_F(Cloud, TheKeyringItem) {
    store(" token with blanks ");
    auto r = cloud::read_signin_token();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, " token with blanks ");
    store("");
    r = cloud::read_signin_token();
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(**r, "");
    EXPECT_EQ(cloud::keychain_service(), "app.quorvale.desktop");
    // One item, found by the service and account the application names.
    shell::Command cmd;
    cmd.program = "/usr/bin/secret-tool";
    cmd.args = {"search", "--all", "service", "app.quorvale.desktop", "account", "session"};
    cmd.out = shell::Stdio::Piped;
    cmd.err = shell::Stdio::Null;
    auto child = shell::spawn_process(cmd);
    ASSERT_TRUE(child.ok());
    shell::LineReader lines(std::move(*child->take_stdout()));
    int items = 0;
    for (std::string l; lines.next(l) == shell::ReadStatus::Line;) items += !l.empty() && l.front() == '[';
    (void)child->wait();
    EXPECT_EQ(items, 1);
    // delete_signin_token gives a false value when it succeeded, and afterwards the read finds no
    // item.
    EXPECT_FALSE(cloud::delete_signin_token());
    EXPECT_FALSE(cloud::delete_signin_token());  // missing counts as deleted
    r = cloud::read_signin_token();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
}

// get_signin_token answers JSON null when nothing is stored and the string otherwise, the empty
// string included. clear_signin_token answers null and also removes the token file.
TEST_F(Cloud, TheCommands) {
    Home home;
    auto got = cloud::get_signin_token();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->is_null());
    auto cleared = cloud::clear_signin_token();  // nothing stored
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_TRUE(cleared->is_null());

    store("");
    got = cloud::get_signin_token();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, json(""));
    store("tok-9");
    got = cloud::get_signin_token();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, json("tok-9"));

    ASSERT_TRUE(shell::create_dir_all(home.data()).ok());
    ASSERT_TRUE(shell::write_whole_file(home.token_file(), "{}", 0600, false).ok());
    cleared = cloud::clear_signin_token();
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    EXPECT_TRUE(cleared->is_null());
    EXPECT_FALSE(read_file(home.token_file()));
    got = cloud::get_signin_token();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->is_null());

    // No home folder: the keyring item still goes, and that is success.
    store("tok-10");
    ::unsetenv("HOME");
    // With HOME unset the token file cannot be found, yet clearing succeeds and the keyring item
    // goes. Home's destructor puts HOME back.
    cleared = cloud::clear_signin_token();
    ASSERT_TRUE(cleared.ok()) << cleared.error();
    got = cloud::get_signin_token();
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->is_null());
}

// Refreshes overlap each other and sign-outs: every state of the file is a
// whole reply or no file, and a sign-out leaves no file even when refreshes
// that read the session token before it are still under way.
TEST_F(Cloud, SignOutWinsOverOverlappingRefreshes) {
    Home home;
    // The reply is padded to about 20 KB, so a read of a half-written file would differ from body.
    const std::string body = json{{"token", "acc"}, {"pad", std::string(20000, 'p')}}.dump();
    // Each reply waits 5 ms plus up to 60 ms of jitter, so replies overtake one another and the
    // sign-outs.
    server().route(kMcpPath, {{"status", 200}, {"body", body}, {"delayMs", 5}, {"jitterMs", 60}});

    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, broken{0};
    // Reads the file in a loop until stop is set. Any text that is not exactly body counts as
    // broken, and broken must stay at zero.
    std::thread watcher([&] {
        while (!stop) {
            auto text = shell::read_whole_file(home.token_file());
            if (text) (*text == body ? whole : broken)++;
        }
    });

    std::mutex results_mu;
    std::vector<std::string> failures;
    std::vector<std::thread> refreshes;
    auto start_refresh = [&] {
        refreshes.emplace_back([&] {
            auto r = cloud::refresh_cloud_token();
            if (!r) {
                std::lock_guard lk(results_mu);
                failures.push_back(r.error());
            }
        });
    };
    // A fixed seed repeats the client's sleeps from run to run; the server's jitter does not
    // depend on it.
    std::mt19937 rng(12345);
    for (int i = 0; i < 50; ++i) {
        store("session-" + std::to_string(i));
        start_refresh();
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
        // i = 4, 9, … 49 gives ten sign-outs interleaved with the fifty refreshes.
        if (i % 5 == 4) {
            auto c = cloud::clear_signin_token();
            ASSERT_TRUE(c.ok()) << c.error();
        }
    }
    // The last round: refreshes that are waiting for their replies when the
    // sign-out answers.
    server().route(kMcpPath, {{"status", 200}, {"body", body}, {"delayMs", 400}});
    // The log is cleared after the store, so the wait below counts only this round's ten requests.
    // Each of those requests carries the session token, so all ten refreshes have read
    // session-last before the sign-out.
    store("session-last");
    server().clear_log();
    for (int i = 0; i < 10; ++i) start_refresh();
    while (server().requests().size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto c = cloud::clear_signin_token();
    ASSERT_TRUE(c.ok()) << c.error();
    for (auto& t : refreshes) t.join();
    stop = true;
    watcher.join();

    EXPECT_FALSE(read_file(home.token_file())) << "a refresh wrote after the sign-out";
    EXPECT_FALSE(read_file(home.token_file() + ".tmp"));
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(whole.load(), 0) << "no refresh ever wrote the file";
    // gtest evaluates the streamed message only when the expectation fails, so front() is reached
    // only on a non-empty list. Refreshes that lose to a sign-out must still report success.
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// A delivery of links, as the deep-link plugin hands it over.
class DeepLinks : public Cloud {
protected:
    // GTEST_SKIP in the base SetUp ends only that function, so the skip is checked here before
    // anything is built. Each stored sign-in starts a refresh, which is why the mcp-token route is
    // set.
    void SetUp() override {
        Cloud::SetUp();
        if (IsSkipped()) return;
        shell::mark_main_thread();
        core_ = std::make_shared<shell::AppCore>();
        app_ = shell::AppHandle(core_);
        // payload_ starts as "unset", so a null payload proves that an event arrived and carried
        // null.
        app_.listen("qv:signin-token-stored", [this](const json& payload) {
            ++events_;
            payload_ = payload;
        });
        server().route(kMcpPath, reply(200, R"({"token":"acc"})"));
    }
    // Waits for the refresh thread of a stored sign-in to have written the file.
    void wait_for_refresh(const Home& home) {
        // Polls every 10 ms for up to 10 seconds, then checks the content, which fails if the file
        // never appeared.
        auto until = Clock::now() + std::chrono::seconds(10);
        while (!read_file(home.token_file()) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(read_file(home.token_file()), R"({"token":"acc"})");
    }
    std::shared_ptr<shell::AppCore> core_;
    shell::AppHandle app_;
    std::atomic<int> events_{0};
    json payload_ = "unset";
};

// The logged link leaves out the query and the fragment, so the code never reaches standard error.
// Two requests follow: the exchange of the code, then the refresh with the exchanged token as its
// Bearer.
TEST_F(DeepLinks, ACodeIsExchangedStoredRefreshedAndAnnounced) {
    Home home;
    server().route(kExchangePath, reply(200, R"({"token":"from-code"})"));
    StderrCapture cap;
    cloud::handle_deep_link(app_, std::vector<std::string>{"quorvale://auth/callback?code=abc#frag"});
    auto lines = cap.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"[quorvale] deep-link: quorvale://auth/callback",
                                               "[quorvale] signin token stored in keychain"}));
    EXPECT_EQ(events_.load(), 1);
    EXPECT_TRUE(payload_.is_null());
    auto stored = cloud::read_signin_token();
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, "from-code");
    wait_for_refresh(home);
    auto log = server().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body, R"({"code":"abc"})");
    EXPECT_EQ(log[1].header("authorization"), "Bearer from-code");
}

// The query value is decoded: "+" becomes a blank and %2B becomes a plus, so "a+b%2Bc" is stored
// as "a b+c". A token needs no exchange, so the one request is the refresh.
TEST_F(DeepLinks, ATokenIsStoredWithoutARequest) {
    Home home;
    StderrCapture cap;
    cloud::handle_deep_link(app_, json::array({"quorvale://auth/callback?token=a+b%2Bc"}));
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[quorvale] deep-link: quorvale://auth/callback",
                                                     "[quorvale] signin token stored in keychain"}));
    auto stored = cloud::read_signin_token();
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, "a b+c");
    EXPECT_EQ(events_.load(), 1);
    wait_for_refresh(home);
    auto log = server().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].url, kMcpPath);
}

// Links are handled one at a time, in order. The https link is logged and goes no further. The
// code link's exchange fails with 401 and is logged. The upper-case scheme is still accepted, so
// its token is stored, which gives one stored token and one event.
TEST_F(DeepLinks, EachLinkOnItsOwnInOrder) {
    Home home;
    server().route(kExchangePath, reply(401, ""));
    StderrCapture cap;
    // As the plugin's payload text: a JSON list inside a JSON string.
    cloud::handle_deep_link(app_, json(json::array({"https://auth/callback?code=secret-1", "quorvale://auth/callback?code=secret-2",
                                                    "QUORVALE://auth/callback?token=secret-3"})
                                           .dump()));
    auto lines = cap.lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[quorvale] deep-link: https://auth/callback",
                         "[quorvale] deep-link: quorvale://auth/callback",
                         "[quorvale] exchange failed: exchange request failed: " + url(kExchangePath) + ": status code 401",
                         "[quorvale] deep-link: quorvale://auth/callback",
                         "[quorvale] signin token stored in keychain",
                     }));
    // Every code and token here contains "secret", so no line may contain that word.
    for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos);
    EXPECT_EQ(events_.load(), 1);
    auto stored = cloud::read_signin_token();
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, "secret-3");
    wait_for_refresh(home);
}

// A second sign-in while the first session's refresh still waits for its
// reply: that late reply holds the first session's access token and is not
// written over the second's.
TEST_F(DeepLinks, ALateRefreshOfAnEarlierSessionLeavesTheNewSessionsFile) {
    // The first refresh is held on the server for 3 seconds. Once its request has arrived, the
    // route switches to an immediate reply, and the second sign-in's refresh writes acc-second.
    // Sleeping 3.5 seconds lets the first reply arrive, and the file must still hold acc-second.
    Home home;
    StderrCapture cap;
    server().route(kMcpPath, {{"status", 200}, {"body", R"({"token":"acc-first"})"}, {"delayMs", 3000}});
    cloud::handle_deep_link(app_, std::vector<std::string>{"quorvale://auth/callback?token=first"});
    // The first session's refresh is waiting on the server.
    auto until = Clock::now() + std::chrono::seconds(10);
    while (server().requests().empty() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server().requests().size(), 1u);
    server().route(kMcpPath, reply(200, R"({"token":"acc-second"})"));
    cloud::handle_deep_link(app_, std::vector<std::string>{"quorvale://auth/callback?token=second"});
    until = Clock::now() + std::chrono::seconds(10);
    while (read_file(home.token_file()) != std::optional<std::string>(R"({"token":"acc-second"})") && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(home.token_file()), R"({"token":"acc-second"})");
    // The first refresh's reply comes in now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(read_file(home.token_file()), R"({"token":"acc-second"})") << "the earlier session's reply was written";
    auto stored = cloud::read_signin_token();
    ASSERT_TRUE(stored.ok() && *stored);
    EXPECT_EQ(**stored, "second");
    EXPECT_EQ(events_.load(), 2);
}

// Deliveries that are not a list of strings are dropped whole and silently. This includes a list
// whose first item is a valid link next to a number.
TEST_F(DeepLinks, DeliveriesThatAreNoListAreIgnored) {
    StderrCapture cap;
    for (const json& payload : {json(nullptr), json(5), json("not json"), json("{\"a\":1}"),
                                json::array({"quorvale://auth/callback?token=t", 5}), json::object()})
        cloud::handle_deep_link(app_, payload);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(events_.load(), 0);
    auto stored = cloud::read_signin_token();
    ASSERT_TRUE(stored.ok());
    EXPECT_FALSE(*stored);
}

// This test does not use the fixture, so it checks the mode itself and reaches the server through
// env(). The hang route never answers. The error must name the URL and a timeout, and the elapsed
// time must fall between 15 and 16 seconds.
TEST(CloudTimeLimit, AnUnansweredExchangeEndsAfterFifteenSeconds) {
    REQUIRE_MODE("unlocked");
    env().server.route(kExchangePath, {{"hang", true}});
    auto start = Clock::now();
    auto r = cloud::exchange_code_for_token("abc");
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_FALSE(r.ok());
    const std::string prefix = "exchange request failed: " + env().server.origin() + kExchangePath + ": ";
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    EXPECT_GE(s, 15.0);
    EXPECT_LT(s, 16.0);
}

// No Secret Service: the keyring's text reaches every caller, and a sign-out
// still removes the token file.
TEST(CloudNoKeyring, TheKeyringTextsNameTheStep) {
    // With no Secret Service, each keyring step fails with its own prefix placed before the
    // platform's text.
    REQUIRE_MODE("no-service");
    Home home;
    const std::string access = "Couldn't access platform secure storage: ";
    auto r = cloud::refresh_cloud_token();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("keyring read failed: " + access, 0), 0u) << r.error();
    auto got = cloud::get_signin_token();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("keyring read failed: " + access, 0), 0u) << got.error();

    ASSERT_TRUE(shell::create_dir_all(home.data()).ok());
    ASSERT_TRUE(shell::write_whole_file(home.token_file(), "{}", 0600, false).ok());
    // Clearing reports the keyring failure, yet it still removes the token file.
    auto cleared = cloud::clear_signin_token();
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().rfind("keyring delete failed: " + access, 0), 0u) << cleared.error();
    EXPECT_FALSE(read_file(home.token_file()));

    // The two refresh threads' bodies say so in their own lines.
    {
        StderrCapture refresh_cap;
        // Each refresh body writes one line with its own prefix; the start-up line comes first.
        cloud::refresh_token_at_startup();
        cloud::refresh_token_after_sign_in();
        auto lines = refresh_cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("[quorvale] startup cloud token refresh failed: keyring read failed: " + access, 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[1].rfind("[quorvale] cloud token refresh failed: keyring read failed: " + access, 0), 0u)
            << lines[1];
    }

    // A fresh AppCore created after marking this as the main thread, as the DeepLinks fixture
    // does. The link is logged, the keyring write fails, and no event is sent.
    shell::mark_main_thread();
    auto core = std::make_shared<shell::AppCore>();
    shell::AppHandle app(core);
    int events = 0;
    app.listen("qv:signin-token-stored", [&](const json&) { ++events; });
    StderrCapture cap;
    cloud::handle_deep_link(app, std::vector<std::string>{"quorvale://auth/callback?token=t"});
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[quorvale] deep-link: quorvale://auth/callback");
    EXPECT_EQ(lines[1].rfind("[quorvale] keychain write failed: keyring write failed: " + access, 0), 0u) << lines[1];
    EXPECT_EQ(events, 0);
}

}  // namespace
