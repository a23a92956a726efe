// Updates end to end: an installed 0.1.297 (the test host, laid out in the
// user's data folder) checks the shipped endpoint, which the test host sends
// to a loopback TLS host serving real releases made by scripts/release from
// the 0.1.298 test build and signed with key pairs made here. The person
// clicks "Check for updates" in the bundled web app; the page commands of the
// updater plugin are driven from a page on 127.0.0.1.
#include "fixtures.h"
#include "page_driver.h"
#include "tls_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

using namespace e2e;
namespace fs = std::filesystem;
namespace ut = qv_update_test;

namespace {

const std::string kHost = "updates.quorvale.example";
const std::string kFeed = "/desktop-latest/latest.json";
const std::string kArchive = "/desktop-latest/Quorvale_0.1.298_x86_64.app.tar.gz";
const std::string kInstalled = R"({"status":"installed","version":"0.1.298"})";
const std::string kOtherKey =
    "update install failed: The signature was created with a different key than the one provided";

// What every test shares: the CA, the trusted key and another key, and a
// release of the 0.1.298 build signed with each.
struct Releases {
    qv::test::TempDir dir{"qv-update-e2e"};
    qv_test::TestCa ca;
    ut::KeyPair trusted, other;
    std::string good, foreign;  // folders holding desktop-latest/

    Releases() {
        ca = qv_test::make_test_ca(dir.path(), {kHost});
        trusted = ut::make_key_pair(dir.path(), "trusted");
        other = ut::make_key_pair(dir.path(), "other");
        good = release(trusted, "good");
        foreign = release(other, "foreign");
    }
    std::string release(const ut::KeyPair& key, const std::string& name) {
        std::string out = dir / name;
        ut::Run r = ut::run("bash " + ut::shell_quote(std::string(QV_SOURCE_DIR) + "/scripts/release") + " --key " +
                            ut::shell_quote(key.sec_path) + " --pubkey " + ut::shell_quote(key.setting()) +
                            " --exe " + ut::shell_quote(QV_TEST_HOST_NEXT_BINARY) + " --resources " +
                            ut::shell_quote(std::string(QV_BINARY_DIR) + "/resources") + " --extension " +
                            ut::shell_quote(std::string(QV_BINARY_DIR) + "/web-extensions/qvbridge.so") +
                            " --version 0.1.298" +
                            " --out " + ut::shell_quote(out) + " </dev/null");
        if (r.status != 0) throw std::runtime_error("scripts/release: " + r.output);
        return out;
    }
};

Releases& releases() {
    static Releases r;
    return r;
}

// The update host serving one of the releases.
void serve(qv_test::TlsServer& host, const std::string& release) {
    host.route(kFeed, {{"file", release + kFeed}});
    host.route(kArchive, {{"file", release + kArchive}});
}

int count_requests(const qv_test::TlsServer& host, const std::string& path) {
    int n = 0;
    for (const auto& r : host.requests()) n += r.url == path;
    return n;
}

// 0.1.297 installed for the user as scripts/install-bundle installs it:
// $XDG_DATA_HOME/quorvale/Quorvale.app. Gives the bundle's folder.
std::string install_current(const Desktop& d) {
    const std::string exe = e2e::install_bundle(d, test_host_binary());
    EXPECT_FALSE(exe.empty()) << "scripts/install-bundle failed";
    const std::string suffix = "/Contents/MacOS/quorvale";
    return exe.size() > suffix.size() ? exe.substr(0, exe.size() - suffix.size()) : exe;
}

Environment update_env(const qv_test::TlsServer& host, Environment e = {}) {
    e.set("QV_TEST_CA", releases().ca.ca_pem);
    e.set("QV_TEST_CONNECT_TO", kHost + ":443=127.0.0.1:" + std::to_string(host.port()));
    e.set("QV_TEST_UPDATER_PUBKEY", releases().trusted.setting());
    e.set("QUORVALE_NODE_PATH", "/usr/bin/node");
    return e;
}

// Every entry under `root`, relative, with a kind letter and (for files) its bytes' size.
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out.insert("l " + rel);
        else if (it->is_directory()) out.insert("d " + rel);
        else out.insert("f " + rel + " " + std::to_string(it->file_size()));
    }
    return out;
}

// The release's bundle as the archive holds it.
std::set<std::string> release_tree(const std::string& release) {
    qv::test::TempDir x("qv-update-x");
    ut::Run r = ut::run("tar -xzf " + ut::shell_quote(release + kArchive) + " -C " + ut::shell_quote(x.path()));
    if (r.status != 0) throw std::runtime_error("tar: " + r.output);
    return tree(x / "Quorvale.app");
}

// Nothing of an install (".Quorvale.app.new-…", ".Quorvale.app.old-…") is
// left beside the bundle.
std::vector<std::string> leftovers(const std::string& app) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(app).parent_path()))
        if (e.path().filename().string().rfind(".Quorvale.app", 0) == 0) out.push_back(e.path().filename().string());
    return out;
}

// The libraries of the update path among those the process has mapped.
std::set<std::string> update_libraries_mapped(int pid) {
    std::set<std::string> out;
    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);)
        for (const char* lib : {"libcurl.so", "libarchive.so", "libsodium.so"})
            if (line.find(lib) != std::string::npos) out.insert(lib);
    return out;
}

bool page_shows(App& app, const std::string& text, std::chrono::milliseconds limit, shell::Json* snap) {
    return app.wait_for_a11y([&](const shell::Json& s) { return page_text(s).find(text) != std::string::npos; }, limit,
                             snap);
}

}  // namespace

TEST(CheckForUpdates, InstallsTheSignedReleaseTwiceAndTheNewVersionStarts) {
    Desktop desk;
    qv_test::TlsServer host(releases().ca);
    serve(host, releases().good);
    const std::string app_dir = install_current(desk);
    const std::string exe = app_dir + "/Contents/MacOS/quorvale";
    const std::string marker = app_dir + "/Contents/Resources/installed-marker";
    {
        write_file(marker, "0.1.297");
        App app(desk, exe, update_env(host));
        auto button = wait_for_control(desk, "Quorvale", "push button", "Check for updates", 60s);
        ASSERT_TRUE(button) << desk.controls().dump() << app.stderr_text();
        ASSERT_TRUE(click_control(desk, *button));
        shell::Json snap;
        ASSERT_TRUE(page_shows(app, kInstalled, 60s, &snap)) << page_text(snap) << app.stderr_text();
        EXPECT_NE(page_text(snap).find("Version 0.1.298 installed. It runs from the next start."), std::string::npos)
            << page_text(snap);
        EXPECT_EQ(read_file(exe), read_file(QV_TEST_HOST_NEXT_BINARY));
        EXPECT_FALSE(exists(marker)) << "the old bundle is still in place";
        EXPECT_EQ(tree(app_dir), release_tree(releases().good));
        EXPECT_EQ(leftovers(app_dir), std::vector<std::string>{});
        EXPECT_EQ(count_requests(host, kArchive), 1);

        // Still 0.1.297 in memory: the same release is newer again and installs again.
        write_file(marker, "after the first install");
        ASSERT_TRUE(click_control(desk, *button));
        for (auto until = Clock::now() + 60s; count_requests(host, kArchive) < 2 && Clock::now() < until;)
            std::this_thread::sleep_for(100ms);
        ASSERT_EQ(count_requests(host, kArchive), 2);
        ASSERT_TRUE(page_shows(app, kInstalled, 60s, &snap)) << page_text(snap) << app.stderr_text();
        EXPECT_FALSE(exists(marker)) << "the second install did not replace the bundle";
        EXPECT_EQ(tree(app_dir), release_tree(releases().good));
        for (const auto& r : host.requests()) {
            EXPECT_EQ(r.header("host"), kHost) << r.url;
            EXPECT_EQ(r.header("accept"), r.url == kFeed ? "application/json" : "application/octet-stream") << r.url;
        }
    }

    // The installed bundle is the new build now.
    PageDriver page(desk);
    App next(desk, exe, update_env(host, page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << next.stderr_text();
    auto v = page.answer(page.send("plugin:app|version"));
    ASSERT_TRUE(v) << page.reports();
    EXPECT_EQ((*v)["value"], "0.1.298") << v->dump();
    // And it finds nothing newer than itself.
    auto again = page.answer(page.send("check_and_apply_update"), 60s);
    ASSERT_TRUE(again) << page.reports();
    EXPECT_EQ((*again)["value"], shell::Json::parse(R"({"status":"uptodate"})")) << again->dump();
}

TEST(CheckForUpdates, AReleaseSignedWithAnotherKeyLeavesTheInstalledVersion) {
    Desktop desk;
    qv_test::TlsServer host(releases().ca);
    serve(host, releases().foreign);
    const std::string app_dir = install_current(desk);
    const std::string exe = app_dir + "/Contents/MacOS/quorvale";
    const auto before = tree(app_dir);
    App app(desk, exe, update_env(host));
    auto button = wait_for_control(desk, "Quorvale", "push button", "Check for updates", 60s);
    ASSERT_TRUE(button) << desk.controls().dump() << app.stderr_text();
    ASSERT_TRUE(click_control(desk, *button));
    shell::Json snap;
    ASSERT_TRUE(page_shows(app, kOtherKey, 60s, &snap)) << page_text(snap) << app.stderr_text();
    EXPECT_EQ(count_requests(host, kArchive), 1);
    EXPECT_EQ(read_file(exe), read_file(test_host_binary()));
    EXPECT_EQ(tree(app_dir), before);
    EXPECT_EQ(leftovers(app_dir), std::vector<std::string>{});
}

// Two calls at once share the feed request and the download, and each
// installs, one after the other; the bundle is exactly the release's, never a
// mix.
TEST(CheckAndApplyUpdate, TwoOverlappingCallsLeaveTheWholeRelease) {
    Desktop desk;
    qv_test::TlsServer host(releases().ca);
    // Slow answers, so that the second call surely finds the first's requests in flight.
    host.route(kFeed, {{"file", releases().good + kFeed}, {"delayMs", 1000}});
    host.route(kArchive, {{"file", releases().good + kArchive}, {"delayMs", 1000}});
    const std::string app_dir = install_current(desk);
    PageDriver page(desk);
    App app(desk, app_dir + "/Contents/MacOS/quorvale", update_env(host, page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    int a = page.send("check_and_apply_update"), b = page.send("check_and_apply_update");
    for (int id : {a, b}) {
        auto r = page.answer(id, 90s);
        ASSERT_TRUE(r) << page.reports() << app.stderr_text();
        EXPECT_EQ((*r)["value"], shell::Json::parse(kInstalled)) << r->dump();
    }
    EXPECT_EQ(count_requests(host, kFeed), 1);
    EXPECT_EQ(count_requests(host, kArchive), 1);
    EXPECT_EQ(tree(app_dir), release_tree(releases().good));
    EXPECT_EQ(read_file(app_dir + "/Contents/MacOS/quorvale"), read_file(QV_TEST_HOST_NEXT_BINARY));
    EXPECT_EQ(leftovers(app_dir), std::vector<std::string>{});
    // The running process still finds its resources at the bundle's place, not
    // in the moved-away copy its executable now names.
    auto res = page.answer(page.send("plugin:path|resolve_directory", shell::Json{{"directory", "resource"}}), 30s);
    ASSERT_TRUE(res) << page.reports();
    EXPECT_EQ((*res)["value"], app_dir + "/Contents/Resources") << res->dump();
}

// The updater plugin's own commands from the main window's page: options
// reach the requests, progress reaches the page, install uses the bytes the
// download kept.
TEST(UpdaterPageCommands, CheckDownloadInstallWithOptionsAndProgress) {
    Desktop desk;
    qv_test::TlsServer host(releases().ca);
    serve(host, releases().good);
    const std::string app_dir = install_current(desk);
    const std::string exe = app_dir + "/Contents/MacOS/quorvale";
    PageDriver page(desk);
    App app(desk, exe, update_env(host, page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    // A start loads neither the unpacking nor the signature library (libcurl
    // it does here: the test host opens it at start to trust its test CA).
    auto at_start = update_libraries_mapped(app.pid());
    EXPECT_FALSE(at_start.contains("libarchive.so") || at_start.contains("libsodium.so"));
    auto listening = page.answer(page.send("qv-test:listen", shell::Json{{"event", "qv-update-progress"}}));
    ASSERT_TRUE(listening && (*listening)["ok"] == true) << page.reports();
    const int listen_id = (*listening)["id"];

    auto check = page.answer(
        page.send("plugin:updater|check", shell::Json{{"headers", {{"X-Release-Channel", "stable"}}}, {"timeout", 20000}}),
        40s);
    ASSERT_TRUE(check && (*check)["ok"] == true) << page.reports() << app.stderr_text();
    const shell::Json& offered = (*check)["value"];
    EXPECT_EQ(offered["version"], "0.1.298");
    EXPECT_EQ(offered["currentVersion"], "0.1.297");
    EXPECT_EQ(offered["body"], "Quorvale 0.1.298");
    EXPECT_TRUE(offered["date"].is_string()) << offered.dump();
    EXPECT_EQ(offered["rawJson"]["version"], "0.1.298");
    ASSERT_TRUE(offered["rid"].is_number_integer()) << offered.dump();
    const int64_t rid = offered["rid"];

    // Install before any download: nothing to install.
    auto early = page.answer(page.send("plugin:updater|install", shell::Json{{"rid", rid}}));
    ASSERT_TRUE(early) << page.reports();
    EXPECT_EQ((*early)["error"], "the update " + std::to_string(rid) + " has not been downloaded");
    auto unknown = page.answer(page.send("plugin:updater|download", shell::Json{{"rid", rid + 100}}));
    ASSERT_TRUE(unknown) << page.reports();
    EXPECT_EQ((*unknown)["error"], "no pending update " + std::to_string(rid + 100) + " for this window (check again)");

    auto dl = page.answer(
        page.send("plugin:updater|download", shell::Json{{"rid", rid}, {"onEvent", "qv-update-progress"}}), 60s);
    ASSERT_TRUE(dl && (*dl)["ok"] == true) << page.reports();
    EXPECT_EQ(read_file(exe), read_file(test_host_binary())) << "a download alone installed";

    // The events, in order: Started with the length, pieces adding up to it, Finished.
    const uint64_t size = fs::file_size(releases().good + kArchive);
    // Each report is its own request, so they may reach the test out of order:
    // the page numbers them, and the events are read in the page's order once
    // none is missing.
    std::vector<shell::Json> events;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
        std::map<int, shell::Json> by_seq;
        std::istringstream is(page.reports());
        for (std::string line; std::getline(is, line);) {
            auto j = shell::Json::parse(line, nullptr, false);
            if (j.is_object() && j.value("id", -1) == listen_id && j.contains("event"))
                by_seq[j.value("seq", 0)] = j["event"];
        }
        events.clear();
        for (auto& [_, e] : by_seq) events.push_back(e);
        const bool whole = !by_seq.empty() && by_seq.begin()->first == 1 &&
                           by_seq.rbegin()->first == static_cast<int>(by_seq.size());
        if (whole && events.back().value("event", "") == "Finished") break;
    }
    ASSERT_GE(events.size(), 3u) << page.reports();
    EXPECT_EQ(events.front(), (shell::Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
    EXPECT_EQ(events.back(), (shell::Json{{"event", "Finished"}}));
    uint64_t sum = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress") << events[i].dump();
        sum += events[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(sum, size);

    auto inst = page.answer(page.send("plugin:updater|install", shell::Json{{"rid", rid}}), 60s);
    ASSERT_TRUE(inst && (*inst)["ok"] == true) << page.reports();
    EXPECT_EQ(read_file(exe), read_file(QV_TEST_HOST_NEXT_BINARY));
    EXPECT_EQ(tree(app_dir), release_tree(releases().good));
    EXPECT_EQ(count_requests(host, kArchive), 1) << "install downloaded again";
    EXPECT_EQ(update_libraries_mapped(app.pid()),
              (std::set<std::string>{"libcurl.so", "libarchive.so", "libsodium.so"}));

    // Every request carried the caller's header.
    for (const auto& r : host.requests()) EXPECT_EQ(r.header("x-release-channel"), "stable") << r.url;

    // One platform key of the caller's choice, and download_and_install.
    auto other = page.answer(page.send("plugin:updater|check", shell::Json{{"target", "linux-x86_64"}}), 40s);
    ASSERT_TRUE(other) << page.reports();
    EXPECT_EQ((*other)["error"],
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response `platforms` object");
    auto second = page.answer(page.send("plugin:updater|check", shell::Json{{"target", "darwin-x86_64"}}), 40s);
    ASSERT_TRUE(second && (*second)["ok"] == true) << page.reports();
    const int64_t rid2 = (*second)["value"]["rid"];
    EXPECT_NE(rid2, rid);
    // The new check replaced the window's earlier update.
    auto stale = page.answer(page.send("plugin:updater|install", shell::Json{{"rid", rid}}));
    ASSERT_TRUE(stale) << page.reports();
    EXPECT_EQ((*stale)["error"], "no pending update " + std::to_string(rid) + " for this window (check again)");
    write_file(app_dir + "/Contents/Resources/installed-marker", "x");
    auto both = page.answer(page.send("plugin:updater|download_and_install", shell::Json{{"rid", rid2}}), 60s);
    ASSERT_TRUE(both && (*both)["ok"] == true) << page.reports();
    EXPECT_FALSE(exists(app_dir + "/Contents/Resources/installed-marker"));
    EXPECT_EQ(tree(app_dir), release_tree(releases().good));
}

// A host that accepts the connection and never answers fails the call under
// the step's prefix, within the bound the page gave.
TEST(UpdaterPageCommands, AHostThatNeverAnswersFailsWithinTheTimeout) {
    Desktop desk;
    qv_test::TlsServer host(releases().ca);
    host.route(kFeed, {{"hang", true}});
    const std::string app_dir = install_current(desk);
    PageDriver page(desk);
    App app(desk, app_dir + "/Contents/MacOS/quorvale", update_env(host, page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    auto r = page.answer(page.send("plugin:updater|check", shell::Json{{"timeout", 1500}}), 30s);
    ASSERT_TRUE(r) << page.reports();
    EXPECT_EQ((*r)["error"], "error sending request for url (https://" + kHost + kFeed +
                                 "): no complete answer within 1 second");
}

namespace {

// A process's threads and open descriptors.
struct Held {
    int threads = 0, descriptors = 0;
};
Held held_by(int pid) {
    Held h;
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) h.threads = std::atoi(line.c_str() + 8);
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++h.descriptors;
    return h;
}

}  // namespace

// Update calls wait on the network without holding a thread: 300 of them,
// and the updater's own checks with headers of their own, pending against a
// host that never answers share five requests, and the process holds a few
// more threads and descriptors for them, not hundreds. Another command that
// runs on the command pool still answers, long before any update call does
// (each waits out the feed's 30-second bound).
TEST(UpdaterPageCommands, PendingUpdatesLeaveThePoolToOtherCommands) {
    Desktop desk;
    qv_test::TlsServer host(releases().ca);
    host.route(kFeed, {{"hang", true}});
    const std::string app_dir = install_current(desk);
    PageDriver page(desk);
    App app(desk, app_dir + "/Contents/MacOS/quorvale", update_env(host, page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    const std::string project = desk.home() + "/project";
    fs::create_directories(project);
    // The command pool is up before the count.
    auto warm = page.answer(page.send("set_active_project", shell::Json{{"path", project}}), 25s);
    ASSERT_TRUE(warm && (*warm)["ok"] == true) << page.reports();
    const Held before = held_by(app.pid());

    std::vector<int> updates;
    for (int i = 0; i < 300; ++i) updates.push_back(page.send("check_and_apply_update"));
    for (int i = 0; i < 4; ++i)
        updates.push_back(page.send("plugin:updater|check", shell::Json{{"headers", {{"X-Call", std::to_string(i)}}}}));
    // The page hands its calls over in order: once this one has answered,
    // every update call above has reached the application.
    auto after_them = page.answer(page.send("plugin:app|version"), 60s);
    ASSERT_TRUE(after_them && (*after_them)["ok"] == true) << page.reports();
    for (auto until = Clock::now() + 20s; count_requests(host, kFeed) < 5 && Clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_requests(host, kFeed), 5) << page.reports();
    const Held during = held_by(app.pid());
    // A thread and a few descriptors per transfer in flight.
    EXPECT_LE(during.threads, before.threads + 12) << before.threads << " threads before";
    EXPECT_LE(during.descriptors, before.descriptors + 40) << before.descriptors << " descriptors before";

    auto r = page.answer(page.send("set_active_project", shell::Json{{"path", project}}), 25s);
    ASSERT_TRUE(r) << page.reports();
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    for (int id : updates) EXPECT_FALSE(page.answer(id, 0ms)) << "update call " << id << " answered first";
    for (int id : updates) {
        auto u = page.answer(id, 60s);
        ASSERT_TRUE(u) << page.reports();
        EXPECT_NE((*u)["error"].get<std::string>().find("no complete answer within 30 seconds"), std::string::npos)
            << u->dump();
    }
}
