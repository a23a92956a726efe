// The updater end to end against a loopback HTTPS update host: creation, the
// feed's answers, the download, the signature and the install, with the
// update command's prefixes and answers.
#include "fixtures.h"
#include "shell/http/http_client.h"
#include "support/scoped_env.h"
#include "support/silent_listener.h"
#include "shell/update/install.h"
#include "shell/update/transfers.h"
#include "shell/update/updater.h"
#include "tls_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace fs = std::filesystem;
using namespace shell::update;
using namespace qv_update_test;
using nlohmann::json;

namespace {

// Holds what all updater tests share: a scratch folder, a test CA made in it, a TLS server using
// that CA, and two key pairs. Members are built in declaration order, so the folder exists before
// anything is written into it.
struct Env {
    qv_test::ScratchDir dir{"qv-updater"};
    qv_test::TestCa ca = qv_test::make_test_ca(dir.path());
    qv_test::TlsServer server{ca, 1};
    KeyPair key = make_key_pair(dir.path(), "release");
    KeyPair other = make_key_pair(dir.path(), "other");
};
// Made on first use, ended after the last test: the server is stopped and
// the folder with the test CA's and the release keys' secret halves removed.
Env* g_env = nullptr;
// Builds Env on the first call and makes the HTTP client trust the test CA once, so the loopback
// server's certificate is accepted. Later calls return the same object.
Env& env() {
    if (!g_env) {
        g_env = new Env;
        shell::http::trust_extra_ca_for_tests(g_env->ca.ca_pem);
    }
    return *g_env;
}
// Registered as a global test environment; its TearDown runs once, after every test, deleting the
// shared Env.
struct EndEnv : ::testing::Environment {
    void TearDown() override {
        delete g_env;
        g_env = nullptr;
    }
};
// The registration runs during static initialization, before any test; the returned pointer is
// kept only so the call is made.
const auto* const g_end_env = ::testing::AddGlobalTestEnvironment(new EndEnv);

const char* const kFeed = "/desktop-latest/latest.json";

// Gives every test a server with no routes and an empty log, plus a fresh folder holding an
// installed bundle whose version marker reads "old". It also builds a release archive whose bundle
// reads "new".
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        // The server lives across tests, so routes and logged requests from earlier tests are
        // cleared before each test.
        server().set_routes(json::object());
        server().clear_log();
        char tmpl[] = "/tmp/qv-updater-test-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        bundle_ = root_ + "/apps/Quorvale.app";
        fs::create_directories(bundle_);
        // The installed bundle is unpacked from an archive, so it has the same layout an install
        // replaces.
        ASSERT_TRUE(extract_archive(make_tar_gz(bundle_entries("Quorvale.app", "old")), bundle_));
        // The archive's top folder has a versioned name unlike the installed bundle's, yet
        // installs still land in the installed bundle's place.
        archive_ = make_tar_gz(bundle_entries("Quorvale-0.1.300.app", "new"));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static qv_test::TlsServer& server() { return env().server; }
    // Absolute https URL for a path on the loopback server.
    static std::string at(const std::string& path) { return server().origin() + path; }

    // Inputs that pass creation: a single HTTPS feed on the test server and the release key. The
    // running version, 0.1.297, is below the 0.1.300 most tests offer. The executable sits inside
    // the temporary bundle, so that bundle is found; nothing creates a file at the elevation path.
    UpdaterInputs inputs() const {
        UpdaterInputs in;
        in.settings = {{"active", true}, {"dialog", false}, {"endpoints", {at(kFeed)}}, {"pubkey", env().key.setting()}};
        in.version = "0.1.297";
        in.executable = bundle_ + "/Contents/MacOS/quorvale";
        in.elevation_program = root_ + "/no-elevation-expected";
        return in;
    }
    // Object-form manifest with fixed notes and pub_date, which the version test reads back from
    // the offered update.
    static json manifest(const std::string& version, const json& platforms) {
        return {{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-31T09:30:00Z"}, {"platforms", platforms}};
    }
    json entry(const std::string& signature, const std::string& path = "/release.tar.gz") const {
        return {{"url", at(path)}, {"signature", signature}};
    }
    // Routes the feed path to the serialized body; the status defaults to 200.
    void serve_feed(const json& body, int status = 200) { server().route(kFeed, {{"status", status}, {"body", body.dump()}}); }
    // The bytes travel Base64-encoded in the route description, so binary archive data survives
    // the JSON.
    void serve_archive(const std::string& bytes, const std::string& path = "/release.tar.gz") {
        server().route(path, {{"status", 200}, {"bodyBase64", base64(bytes)}});
    }
    // Signs with the given key, using the per-test folder for the signing tool's files.
    std::string signature(const std::string& bytes, const KeyPair& key) const { return sign(key, bytes, root_); }
    std::string marker() const { return read_file(bundle_ + "/Contents/Resources/version.txt"); }
    // What the bundle's folder holds: the bundle alone after every install, failed or not.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_ + "/apps")) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Collapses a result into one comparable string: the result's JSON on success, the error text
    // on failure.
    std::string outcome(const shell::Result<UpdateResult>& r) const { return r ? r->to_json().dump() : r.error(); }

    std::string root_, bundle_, archive_;
};

// Waits (a bounded while) until `ready` holds; false when it never did.
bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Polls every 10 ms until the steady-clock deadline passes, then checks once more, so a
    // condition that turns true at the very end still counts.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (ready()) return true;
    return ready();
}

// Binds a loopback socket to port 0 so the system picks a free port, reads that port back, and
// closes the socket. The result is a port with no listener, used for refused-connection cases.
uint16_t closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Without the HTTP library the page hears why, in the loader's words. The
// check runs in a child process that finds an empty libcurl.so.4 first.
TEST(UpdaterWithoutTheHttpLibrary, TheLoadersTextReachesThePage) {
    // The threadsafe style runs the child as a fresh run of this program rather than a plain fork,
    // so the child's loader searches the changed LD_LIBRARY_PATH anew.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv_test::ScratchDir dir("qv-no-curl");
    // An empty file at that name is what the loader rejects as "file too short".
    write_file(dir / "libcurl.so.4", "");
    const char* old = std::getenv("LD_LIBRARY_PATH");
    // Puts the scratch folder first on the search path and keeps any earlier value after a colon.
    qv::test::ScopedEnv path("LD_LIBRARY_PATH", dir.path() + (old && *old ? ":" + std::string(old) : ""));
    // Runs in the child, a new run of this program up to here (with a folder
    // of its own, removed here: the library it found is the first run's).
    auto child = [&dir] {
        UpdaterInputs in;
        in.settings = {{"endpoints", {"https://127.0.0.1:9/desktop-latest/latest.json"}}, {"pubkey", "k"}};
        in.version = "0.1.297";
        in.executable = "/opt/Quorvale.app/Contents/MacOS/quorvale";
        // The endpoint is never reached; the failure must come from loading the HTTP library.
        auto r = check_and_install(in);
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        const std::string text = r ? "no failure" : r.error();
        const std::string head = "update check failed: the HTTP library libcurl.so.4 could not be loaded: /";
        const std::string tail = "/libcurl.so.4: file too short";
        std::fprintf(stderr, "%s\n", text.c_str());
        // The text must start with the head, end with the tail, and be strictly longer than both
        // together, so some path of the library file lies between them.
        const bool named = text.rfind(head, 0) == 0 && text.size() > head.size() + tail.size() &&
                           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        // _Exit ends the child at once, with the verdict as its exit code, and skips the rest of
        // the run; stderr keeps the text for diagnosis.
        std::_Exit(named ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(UpdaterBundle, OnlyAnAppBundleCountsAsTheInstalledBundle) {
    EXPECT_EQ(bundle_of_executable("/home/u/.local/share/quorvale/Quorvale.app/Contents/MacOS/quorvale").value(),
              "/home/u/.local/share/quorvale/Quorvale.app");
    EXPECT_EQ(bundle_of_executable("/opt/Other Name.app/Contents/MacOS/x").value(), "/opt/Other Name.app");
    for (const char* exe : {"/work/build/src/main/quorvale", "/opt/Contents/MacOS/quorvale", "/opt/.app/Contents/MacOS/q",
                            "/opt/Q.app/MacOS/quorvale", "/opt/Q.app/Contents/quorvale", "Q.app/Contents/MacOS/q",
                            "/opt/Q.app/Contents/MacOS/sub/quorvale"}) {
        auto b = bundle_of_executable(exe);
        ASSERT_FALSE(b) << exe;
        EXPECT_EQ(b.error(), "Failed to determine updater package extract path.") << exe;
    }
}

// Each broken input fails under "updater init failed: ". The "second http" case appends an
// upper-case HTTP endpoint after a valid one, so every endpoint's scheme is checked, not just the
// first.
TEST_F(Updater, CreationChecksTheSettingsAndTheBundle) {
    struct Case {
        const char* name;
        std::function<void(UpdaterInputs&)> change;
        const char* text;
    } cases[] = {
        {"no endpoints", [](UpdaterInputs& in) { in.settings.erase("endpoints"); },
         "updater init failed: Updater does not have any endpoints set."},
        {"empty list", [](UpdaterInputs& in) { in.settings["endpoints"] = json::array(); },
         "updater init failed: Updater does not have any endpoints set."},
        {"http", [](UpdaterInputs& in) { in.settings["endpoints"] = {"http://127.0.0.1:1/desktop-latest/latest.json"}; },
         "updater init failed: The configured updater endpoint must use a secure protocol like `https`."},
        {"second http", [](UpdaterInputs& in) { in.settings["endpoints"].push_back("HTTP://127.0.0.1:1/x"); },
         "updater init failed: The configured updater endpoint must use a secure protocol like `https`."},
        // This test program itself runs from the build folder.
        {"build folder", [](UpdaterInputs& in) { in.executable.clear(); },
         "updater init failed: Failed to determine updater package extract path."},
    };
    for (const Case& c : cases) {
        UpdaterInputs in = inputs();
        c.change(in);
        EXPECT_EQ(outcome(check_and_install(in)), c.text) << c.name;
    }
    // No case got as far as the network: creation failed before any request.
    EXPECT_TRUE(server().requests().empty());
    auto u = shell::update::Updater::create(inputs());
    ASSERT_TRUE(u) << u.error();
    // With valid inputs, the bundle is the temporary .app folder that holds the executable.
    EXPECT_EQ(u->bundle(), bundle_);
}

TEST_F(Updater, FeedAnswersWithoutAnUpdate) {
    // A 204 from the feed means no update, reported as the "uptodate" status rather than an error.
    server().route(kFeed, {{"status", 204}});
    EXPECT_EQ(outcome(check_and_install(inputs())), R"({"status":"uptodate"})");

    // Other non-success statuses give one generic text, whatever the body says.
    for (int status : {404, 500}) {
        server().route(kFeed, {{"status", status}, {"body", "no"}});
        EXPECT_EQ(outcome(check_and_install(inputs())),
                  "update check failed: Could not fetch a valid release JSON from the remote")
            << status;
    }
    // A 200 answer carrying HTML fails at decoding, whatever Content-Type it declares.
    server().route(kFeed, {{"status", 200}, {"body", "<!doctype html><html><body>Maintenance</body></html>"},
                           {"headers", {{"Content-Type", "text/html"}}}});
    EXPECT_EQ(outcome(check_and_install(inputs())), "update check failed: error decoding response body");

    // Both a newer and an older version fail on platform choice. A missing platform entry is
    // therefore reported whether or not the version would be offered.
    serve_feed({{"version", "0.1.298"}, {"platforms", {{"darwin-aarch64", entry("s")}}}});
    const std::string platform_text =
        "update check failed: None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found "
        "in the response `platforms` object";
    EXPECT_EQ(outcome(check_and_install(inputs())), platform_text);
    serve_feed({{"version", "0.1.200"}, {"platforms", {{"darwin-aarch64", entry("s")}}}});
    EXPECT_EQ(outcome(check_and_install(inputs())), platform_text);

    // Manifest reading errors reach the page under the check prefix, with the reader's own text.
    serve_feed({{"version", "0.1.298"}, {"name", "0.1.298"}, {"url", at("/a")}, {"signature", "s"}});
    EXPECT_EQ(outcome(check_and_install(inputs())), "update check failed: duplicate field `version`");
    serve_feed({{"version", "0.1.298"}, {"pub_date", "2026-13-01T00:00:00Z"}, {"url", at("/a")}, {"signature", "s"}});
    // Only the beginning is pinned here; the rest of the date text comes from the date reader.
    EXPECT_EQ(outcome(check_and_install(inputs())).rfind("update check failed: invalid value for `pub_date`: ", 0), 0u);
    serve_feed({{"version", "0.1.298"}, {"platforms", nullptr}, {"signature", "s"}});
    EXPECT_EQ(outcome(check_and_install(inputs())),
              "update check failed: the `url` field was not set on the updater response");

    // The request: GET with the updater's headers, nothing but the feed asked.
    auto log = server().requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().method, "GET");
    EXPECT_EQ(log.back().url, kFeed);
    EXPECT_EQ(log.back().header("accept"), "application/json");
    EXPECT_EQ(log.back().header("user-agent"), "quorvale-updater/0.1.297");
    // Every logged request went to the feed; no case reached a download.
    for (const auto& r : log) EXPECT_EQ(r.url, kFeed);
}

// Offered versions are compared with the running 0.1.297. A pre-release of the same version is not
// offered, while one differing only in build metadata ("+1") is. Every leading "v" is dropped from
// the offered text.
TEST_F(Updater, VersionTestAgainstTheRunningVersion) {
    struct Case {
        const char* version;
        bool offered;
        const char* text;  // the offered version's text
    } cases[] = {
        {"0.1.298-beta.1", true, "0.1.298-beta.1"}, {"0.1.297-beta.1", false, ""}, {"0.1.297+1", true, "0.1.297+1"},
        {"0.1.297", false, ""}, {"0.1.296", false, ""}, {"v0.1.298", true, "0.1.298"}, {"vv0.1.298", true, "0.1.298"},
    };
    auto updater = shell::update::Updater::create(inputs());
    ASSERT_TRUE(updater) << updater.error();
    for (const Case& c : cases) {
        // Both platform keys are present; the checks below show the "-app" entry is chosen,
        // through its URL, signature and target.
        serve_feed(manifest(c.version, {{"darwin-x86_64", entry("plain")}, {"darwin-x86_64-app", entry("app", "/app.tar.gz")}}));
        // check succeeds either way; the inner optional is empty when no update is offered.
        auto r = updater->check();
        ASSERT_TRUE(r) << c.version << ": " << r.error();
        ASSERT_EQ(r->has_value(), c.offered) << c.version;
        if (!c.offered) continue;
        const Update& u = **r;
        EXPECT_EQ(u.version, c.text);
        EXPECT_EQ(u.current_version, "0.1.297");
        EXPECT_EQ(u.download_url, at("/app.tar.gz"));
        EXPECT_EQ(u.signature, "app");
        EXPECT_EQ(u.target, "darwin-x86_64-app");
        EXPECT_EQ(u.notes, "n");
        EXPECT_EQ(u.pub_date, "2026-01-31T09:30:00Z");
    }
    // A version the parser refuses makes check itself fail. Called directly, it returns the
    // parser's text with no prefix.
    serve_feed({{"version", "0.1"}, {"url", at("/a")}, {"signature", "s"}});
    auto r = updater->check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unexpected end of input after the minor number");

    // The page commands' options: one platform key, and any other version.
    serve_feed(manifest("0.1.296", {{"darwin-x86_64", entry("plain")}, {"darwin-x86_64-app", entry("app")}}));
    // target replaces the platform key list with one key, and allow_downgrades lets the older
    // 0.1.296 be offered. Extra headers are added to the request; one whose name matches a default
    // header, ignoring case, replaces that header.
    CheckOptions o;
    o.target = "darwin-x86_64";
    o.allow_downgrades = true;
    o.headers = {{"X-Channel", "beta"}};
    auto down = updater->check(o);
    ASSERT_TRUE(down && *down) << (down ? "none" : down.error());
    EXPECT_EQ((*down)->signature, "plain");
    EXPECT_EQ(server().requests().back().header("x-channel"), "beta");
    EXPECT_EQ(server().requests().back().header("accept"), "application/json");
    o.headers = {{"accept", "application/vnd.feed+json"}};
    ASSERT_TRUE(updater->check(o));
    EXPECT_EQ(server().requests().back().header("accept"), "application/vnd.feed+json");
}

TEST_F(Updater, FeedRequestFailures) {
    // The 302 is followed to the feed, whose 204 gives "uptodate".
    server().route("/moved.json", {{"status", 302}, {"headers", {{"Location", kFeed}}}});
    server().route(kFeed, {{"status", 204}});
    UpdaterInputs in = inputs();
    in.settings["endpoints"] = {at("/moved.json")};
    EXPECT_EQ(outcome(check_and_install(in)), R"({"status":"uptodate"})");

    // A refused connection's error names the full endpoint URL.
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port()) + kFeed;
    in.settings["endpoints"] = {refused};
    EXPECT_EQ(outcome(check_and_install(in)), "update check failed: error sending request for url (" + refused + ")");

    // A second endpoint is asked when the first gives no response.
    in.settings["endpoints"] = {refused, at(kFeed)};
    EXPECT_EQ(outcome(check_and_install(in)), R"({"status":"uptodate"})");

    // The feed accepts the request and never answers; with feed_timeout at 1 second, the error
    // names that whole-answer bound.
    server().route(kFeed, {{"hang", true}});
    in = inputs();
    in.feed_timeout = std::chrono::seconds(1);
    EXPECT_EQ(outcome(check_and_install(in)),
              "update check failed: error sending request for url (" + at(kFeed) + "): no complete answer within 1 second");
}

// Runs the whole path: check, download, signature check and install. The archive request carries
// its own Accept header and the updater's User-Agent, and exactly two requests are made.
TEST_F(Updater, InstallsASignedRelease) {
    serve_feed(manifest("v0.1.300", {{"darwin-x86_64-app", entry(signature(archive_, env().key))}}));
    serve_archive(archive_);
    EXPECT_EQ(outcome(check_and_install(inputs())), R"({"status":"installed","version":"0.1.300"})");
    EXPECT_EQ(marker(), "new");
    auto log = server().requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].url, "/release.tar.gz");
    EXPECT_EQ(log[1].header("accept"), "application/octet-stream");
    EXPECT_EQ(log[1].header("user-agent"), "quorvale-updater/0.1.297");

    // The process still runs 0.1.297, so the release is offered and installed again.
    EXPECT_EQ(outcome(check_and_install(inputs())), R"({"status":"installed","version":"0.1.300"})");
    EXPECT_EQ(marker(), "new");
    // After two installs, the bundle's folder holds only the bundle: no temporary or backup
    // folders are left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ + "/apps")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Quorvale.app"});
}

TEST_F(Updater, DownloadReportsPiecesThenFinishes) {
    std::string big = archive_ + std::string(200000, '\0');  // trailing zero blocks: still one archive
    serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(signature(big, env().key))}}));
    // The announced Content-Length is what the progress callback receives as its total.
    server().route("/release.tar.gz", {{"status", 200}, {"bodyBase64", base64(big)},
                                       {"contentLength", std::to_string(big.size())}});
    auto updater = shell::update::Updater::create(inputs());
    auto offered = updater->check();
    ASSERT_TRUE(offered && *offered);
    size_t sum = 0, pieces = 0, finished = 0;
    std::optional<uint64_t> total;
    // The progress callback gets each piece's byte count and the total. The finish callback runs
    // once, and no progress follows it, as the check inside the callback shows.
    auto bytes = (*offered)->download(
        [&](size_t n, std::optional<uint64_t> t) {
            sum += n;
            ++pieces;
            total = t;
            EXPECT_EQ(finished, 0u);
        },
        [&] { ++finished; });
    ASSERT_TRUE(bytes) << bytes.error();
    // The pieces' sizes add up to the whole body, and install then takes those same downloaded
    // bytes.
    EXPECT_EQ(**bytes, big);
    EXPECT_EQ(sum, big.size());
    EXPECT_GE(pieces, 1u);
    EXPECT_EQ(total, big.size());
    EXPECT_EQ(finished, 1u);
    auto installed = (*offered)->install(**bytes);
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_EQ(marker(), "new");
}

// Every case fails an install. The bundle must keep its "old" marker, and nothing may remain
// beside it.
TEST_F(Updater, InstallFailuresLeaveTheBundle) {
    const std::string good = signature(archive_, env().key);
    std::string changed = archive_;
    changed[changed.size() / 2] ^= 1;
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string text;
    };
    std::vector<Case> cases = {
        {"archive 404", [&] { serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(good, "/missing.tar.gz")}})); },
         "update install failed: `Download request failed with status: 404 Not Found`"},
        {"archive 599",
         [&] {
             serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(good)}}));
             server().route("/release.tar.gz", {{"status", 599}, {"body", "odd"}});
         },
         "update install failed: `Download request failed with status: 599 <unknown status code>`"},
        {"another key",
         [&] {
             serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(signature(archive_, env().other))}}));
             serve_archive(archive_);
         },
         "update install failed: The signature was created with a different key than the one provided"},
        {"one byte changed",
         [&] {
             serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(good)}}));
             serve_archive(changed);
         },
         "update install failed: The signature verification failed"},
        {"archive host refuses",
         [&] {
             // The port in this error varies from run to run, so the text is left empty and only
             // the prefix is checked in the loop.
             json e = {{"url", "https://127.0.0.1:" + std::to_string(closed_port()) + "/r.tar.gz"}, {"signature", good}};
             serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", e}}));
         },
         ""},
    };
    // The route announces the full length, sends 100 bytes, then drops the connection. The text
    // counts the bytes still expected: the size minus 100.
    cases.push_back({"body cut off midway",
                     [&] {
                         serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(good)}}));
                         server().route("/release.tar.gz", {{"status", 200},
                                                            {"contentLength", std::to_string(archive_.size())},
                                                            {"bodyBase64", base64(archive_.substr(0, 100))},
                                                            {"chunkBytes", 100},
                                                            {"after", "destroy"}});
                     },
                     "update install failed: transfer closed with " + std::to_string(archive_.size() - 100) +
                         " bytes remaining to read"});
    // A hexadecimal length is refused as invalid, not read as a number.
    cases.push_back({"Content-Length not a decimal number",
                     [&] {
                         serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(good)}}));
                         server().route("/release.tar.gz", {{"status", 200},
                                                            {"contentLength", "0x" + std::to_string(archive_.size())},
                                                            {"bodyBase64", base64(archive_)}});
                     },
                     "update install failed: invalid Content-Length in the response"});
    for (const Case& c : cases) {
        // Routes are cleared for each case, so one case's archive route cannot serve another
        // case's request.
        server().set_routes(json::object());
        c.serve();
        std::string got = outcome(check_and_install(inputs()));
        // An empty text stands for the refused-connection case, checked by its prefix alone.
        if (c.text.empty())
            EXPECT_EQ(got.rfind("update install failed: error sending request for url (https://127.0.0.1:", 0), 0u) << got;
        else
            EXPECT_EQ(got, c.text) << c.name;
        EXPECT_EQ(marker(), "old") << c.name;
        EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"}) << c.name;
    }
}

// Each transfer ends as soon as it passes its bound, so a hostile host cannot
// fill memory: the feed at 1 MiB, the archive at the release-size bound.
TEST_F(Updater, TransfersEndAtTheirBounds) {
    // 4 GiB of feed, no length announced.
    server().route(kFeed, {{"status", 200}, {"stream", {{"pieceBytes", 1 << 20}, {"pieces", 4096}}}});
    // The stream is 4096 pieces of 1 MiB with no length announced; the feed is cut off at 1048576
    // bytes.
    EXPECT_EQ(outcome(check_and_install(inputs())),
              "update check failed: the release feed is larger than 1048576 bytes (" + at(kFeed) + ")");

    serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(signature(archive_, env().key))}}));
    server().route("/release.tar.gz", {{"status", 200}, {"stream", {{"pieceBytes", 1 << 20}, {"pieces", 4096}}}});
    UpdaterInputs in = inputs();
    // 8u << 20 is 8388608 bytes, the bound named in the text; it overrides the shipped archive
    // bound for this call.
    in.max_archive_bytes = 8u << 20;
    EXPECT_EQ(outcome(check_and_install(in)),
              "update install failed: the release archive is larger than 8388608 bytes (" + at("/release.tar.gz") + ")");
    // Announced beyond the shipped bound: refused before a byte is kept.
    server().route("/release.tar.gz", {{"status", 200}, {"contentLength", std::to_string(kMaxArchiveBytes + 1)},
                                       {"chunks", {"x"}}, {"after", "hang"}});
    EXPECT_EQ(outcome(check_and_install(inputs())),
              "update install failed: the release archive is larger than " + std::to_string(kMaxArchiveBytes) + " bytes (" +
                  at("/release.tar.gz") + ")");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"});
}

// Stalls end a download (and its whole-time bound, below): a slow body that
// keeps coming finishes; one that stops moving fails.
TEST_F(Updater, ASlowDownloadFinishesAndAStalledOneFails) {
    serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(signature(archive_, env().key))}}));
    UpdaterInputs in = inputs();
    // A stall is fewer than 16 bytes arriving within one second.
    in.stall_window = std::chrono::seconds(1);
    in.stall_min_bytes = 16;
    // Pieces every 250 ms over about 4 windows' time: longer than the window,
    // never a stall.
    const size_t piece = archive_.size() / 16 + 1;
    server().route("/release.tar.gz", {{"status", 200}, {"bodyBase64", base64(archive_)}, {"chunkBytes", piece},
                                       {"chunkDelayMs", 250}, {"contentLength", std::to_string(archive_.size())}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(check_and_install(in)), R"({"status":"installed","version":"0.1.300"})");
    // Taking over 3 seconds shows the body really arrived slowly, spanning several windows, and
    // still installed.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(marker(), "new");

    // One byte, then silence: fewer than 16 bytes in the next window fails as a stall.
    server().route("/release.tar.gz", {{"status", 200}, {"contentLength", std::to_string(archive_.size())},
                                       {"chunks", {"x"}}, {"after", "hang"}});
    EXPECT_EQ(outcome(check_and_install(in)), "update install failed: error sending request for url (" +
                                                  at("/release.tar.gz") +
                                                  "): the transfer stalled: fewer than 16 bytes in 1 second");
    // A host that takes the request and never answers stalls the same way.
    server().route("/release.tar.gz", {{"hang", true}});
    EXPECT_EQ(outcome(check_and_install(in)), "update install failed: error sending request for url (" +
                                                  at("/release.tar.gz") +
                                                  "): the transfer stalled: fewer than 16 bytes in 1 second");
    EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"});
}

// A download that crawls (pieces steadily, above the stall rule) ends at its
// whole-time bound; a page's timeout replaces that bound, longer or not.
TEST_F(Updater, ACrawlingDownloadEndsAtItsWholeTimeBound) {
    // The same slow body, about 4 seconds long, with a whole-download bound of 2 seconds. It never
    // stalls, yet it fails at that bound.
    serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", entry(signature(archive_, env().key))}}));
    // Pieces every 250 ms, about 4 seconds in all.
    const size_t piece = archive_.size() / 16 + 1;
    server().route("/release.tar.gz", {{"status", 200}, {"bodyBase64", base64(archive_)}, {"chunkBytes", piece},
                                       {"chunkDelayMs", 250}, {"contentLength", std::to_string(archive_.size())}});
    UpdaterInputs in = inputs();
    in.stall_window = std::chrono::seconds(1);
    in.stall_min_bytes = 16;
    in.download_timeout = std::chrono::seconds(2);
    EXPECT_EQ(outcome(check_and_install(in)), "update install failed: error sending request for url (" +
                                                  at("/release.tar.gz") + "): no complete answer within 2 seconds");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"});

    // A 60-second check timeout replaces the 2-second download bound for the offered update, so
    // the same body now downloads in full; empty callbacks are accepted.
    auto updater = shell::update::Updater::create(in);
    ASSERT_TRUE(updater) << updater.error();
    CheckOptions o;
    o.timeout = std::chrono::seconds(60);
    auto offered = updater->check(o);
    ASSERT_TRUE(offered && *offered) << (offered ? "none" : offered.error());
    auto bytes = (*offered)->download({}, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(**bytes, archive_);
}

// A connection (TCP and TLS) that is never made names its bound: for the
// feed, for the archive, and within a page's timeout shorter than the bound.
TEST_F(Updater, NoConnectionWithinItsBoundSaysSo) {
    // The text names the 1-second connection bound, for the feed and then for the archive.
    qv_test::SilentListener silent;
    const std::string feed = silent.https_origin() + kFeed, archive = silent.https_origin() + "/r.tar.gz";
    UpdaterInputs in = inputs();
    in.connect_timeout = std::chrono::seconds(1);
    in.settings["endpoints"] = {feed};
    EXPECT_EQ(outcome(check_and_install(in)),
              "update check failed: error sending request for url (" + feed + "): no connection within 1 second");

    // The feed comes from the test server and the archive from the silent listener, so the failure
    // falls in the install step.
    serve_feed(manifest("0.1.300", {{"darwin-x86_64-app", {{"url", archive}, {"signature", signature(archive_, env().key)}}}}));
    in = inputs();
    in.connect_timeout = std::chrono::seconds(1);
    EXPECT_EQ(outcome(check_and_install(in)),
              "update install failed: error sending request for url (" + archive + "): no connection within 1 second");

    in = inputs();
    // Only the 1.5-second page timeout is set here. The failure is still reported as no
    // connection, not as a whole-answer timeout.
    in.settings["endpoints"] = {feed};
    auto updater = shell::update::Updater::create(in);
    ASSERT_TRUE(updater) << updater.error();
    CheckOptions o;
    o.timeout = std::chrono::milliseconds(1500);
    auto r = updater->check(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "error sending request for url (" + feed + "): no connection within 1 second");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"});
}

// Calls identical to one in flight share its transfer: many calls, one feed
// request and one download, and each call still installs on its own, one
// after the other.
TEST_F(Updater, IdenticalCallsShareTheirTransfers) {
    // Slow answers, so that every call joins while the transfer is in flight.
    server().route(kFeed, {{"status", 200}, {"delayMs", 3000},
                           {"body", manifest("0.1.300", {{"darwin-x86_64-app", entry(signature(archive_, env().key))}}).dump()}});
    server().route("/release.tar.gz", {{"status", 200}, {"delayMs", 1500}, {"bodyBase64", base64(archive_)}});
    const int calls = 6;
    std::vector<std::future<shell::Result<UpdateResult>>> answers;
    // Six concurrent calls with identical inputs, each on its own thread.
    for (int i = 0; i < calls; ++i) answers.push_back(std::async(std::launch::async, [&] { return check_and_install(inputs()); }));
    // waiters counts calls attached to transfers in flight; all six must be waiting on the one
    // transfer.
    EXPECT_TRUE(wait_until([] { return transfers_in_flight().waiters == calls; }));
    EXPECT_EQ(transfers_in_flight().transfers, 1u);
    // Each call still installs on its own and gets its own "installed" result.
    for (auto& a : answers) EXPECT_EQ(outcome(a.get()), R"({"status":"installed","version":"0.1.300"})");
    auto log = server().requests();
    // Each of the two URLs was requested once in all, shared by all six calls.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.url == kFeed; }), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.url == "/release.tar.gz"; }), 1);
    EXPECT_EQ(marker(), "new");
    EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"});
    // Once every call has returned, no transfer is left registered.
    EXPECT_EQ(transfers_in_flight().transfers, 0u);
}

// Distinct transfers in flight are capped: a call that would start one more
// fails at once under its step's prefix; one identical to a transfer in
// flight still joins it.
TEST_F(Updater, DistinctTransfersInFlightAreCapped) {
    // The feed never answers, and the 3-second feed timeout bounds how long the waiting calls hold
    // their transfers.
    server().route(kFeed, {{"hang", true}});
    UpdaterInputs in = inputs();
    in.feed_timeout = std::chrono::seconds(3);
    auto updater = shell::update::Updater::create(in);
    ASSERT_TRUE(updater) << updater.error();
    // A distinct X-Call value per call makes each request distinct, so the calls cannot share a
    // transfer.
    auto with_header = [](int n) {
        CheckOptions o;
        o.headers = {{"X-Call", std::to_string(n)}};
        return o;
    };
    std::vector<std::future<shell::Result<std::optional<Update>>>> waiting;
    for (int i = 0; i < int(kMaxTransfers); ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] { return updater->check(with_header(i)); }));
    // kMaxTransfers distinct checks are now in flight, all hanging on the feed.
    ASSERT_TRUE(wait_until([] { return transfers_in_flight().transfers == kMaxTransfers; }));
    const std::string capped = "too many update transfers at once (8 in flight)";
    // One more distinct check fails at once, without a request. Through check_and_install the same
    // text carries the check prefix.
    auto ninth = updater->check(with_header(int(kMaxTransfers)));
    ASSERT_FALSE(ninth);
    EXPECT_EQ(ninth.error(), capped);
    EXPECT_EQ(outcome(check_and_install(in)), "update check failed: " + capped);
    // Same header as call 0, so it is identical to a transfer in flight: it joins instead of being
    // refused, and fails with that transfer's timeout.
    auto joined = std::async(std::launch::async, [&] { return updater->check(with_header(0)); });

    const std::string timed_out = "error sending request for url (" + at(kFeed) + "): no complete answer within 3 seconds";
    for (auto& w : waiting) {
        auto r = w.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), timed_out);
    }
    auto r = joined.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), timed_out);
    auto log = server().requests();
    // Only the kMaxTransfers capped-out calls sent requests; the refused and joined calls sent
    // none.
    EXPECT_EQ(log.size(), kMaxTransfers);
    EXPECT_EQ(transfers_in_flight().transfers, 0u);
}

// The trusted comment is signed, the feed is not: a comment in the release
// script's form, "Quorvale " and a version, must be "Quorvale " and exactly
// the offered version, whatever form the rest has.
TEST_F(Updater, TheSignedVersionMustBeTheOfferedOne) {
    const std::string refused = "update install failed: The release is signed as version ";
    // Only trusted comments that begin with the release script's prefix are compared, as text,
    // with the offered version after its leading "v" is dropped. A trailing space or a build
    // suffix is therefore a mismatch, and other comments are ignored.
    struct Case {
        const char* trusted;
        const char* offered;
        std::string outcome;
    } cases[] = {
        {"Quorvale 0.1.100", "9.9.9", refused + "0.1.100 but offered as version 9.9.9"},
        {"Quorvale 0.1.300+7", "0.1.300", refused + "0.1.300+7 but offered as version 0.1.300"},
        {"Quorvale 0.1.300", "v0.1.300", R"({"status":"installed","version":"0.1.300"})"},
        {"Quorvale 0.1.300+7", "0.1.300+7", R"({"status":"installed","version":"0.1.300+7"})"},
        // Forms the version parser refuses, an older release's among them.
        {"Quorvale 0.1.100-", "9.9.9", refused + "0.1.100- but offered as version 9.9.9"},
        {"Quorvale 00.1.298", "9.9.9", refused + "00.1.298 but offered as version 9.9.9"},
        {"Quorvale 0.1.298+a+b", "9.9.9", refused + "0.1.298+a+b but offered as version 9.9.9"},
        {"Quorvale 0.1.300 ", "0.1.300", refused + "0.1.300  but offered as version 0.1.300"},
        {"Quorvale nightly", "0.1.300", refused + "nightly but offered as version 0.1.300"},
        // Comments of any other beginning are not read.
        {"timestamp:1700000000\tfile:release.tar.gz", "0.1.300", R"({"status":"installed","version":"0.1.300"})"},
        {"quorvale 0.1.100", "0.1.300", R"({"status":"installed","version":"0.1.300"})"},
    };
    serve_archive(archive_);
    for (const Case& c : cases) {
        // Re-runs the fixture, so each case starts from a fresh bundle marked "old", whatever the
        // previous case installed.
        TearDown();
        SetUp();
        serve_archive(archive_);
        // The non-legacy signature carries the case's trusted comment.
        serve_feed(manifest(c.offered, {{"darwin-x86_64-app", entry(sign(env().key, archive_, root_, false, c.trusted))}}));
        EXPECT_EQ(outcome(check_and_install(inputs())), c.outcome) << c.trusted;
        // A refused case must keep the old bundle; an accepted one must have installed the new
        // one.
        EXPECT_EQ(marker(), c.outcome.rfind("update install failed", 0) == 0 ? "old" : "new") << c.trusted;
        EXPECT_EQ(beside(), std::vector<std::string>{"Quorvale.app"}) << c.trusted;
    }
}

}  // namespace
