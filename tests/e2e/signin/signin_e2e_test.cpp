// Sign-in on the desktop: the application installed into the test's home as a
// person installs it, a real gnome-keyring-daemon on the test's bus, sign-in
// links opened through the desktop's opener (gio) and on the command line, the
// cloud as a loopback TLS server of the test's own, and the browser as a
// desktop entry that records what it was asked to open. The page side is the
// driver page in the main window, and once the real web app, clicked as a
// person clicks it and read as a screen reader reads it.
#include "page_driver.h"
#include "harness.h"
#include "support/stand_in_prompter.h"
#include "tls_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <sstream>

namespace {

using namespace e2e;
using shell::Json;

const std::string kLoginUrl = "https://quorvale.example/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback";
const std::string kStoredEvent = "qv:signin-token-stored";
const std::string kStoredLine = "[quorvale] signin token stored in keychain";
const std::string kLinkLine = "[quorvale] deep-link: quorvale://auth/callback";

// What the test cloud hands out.
const std::string kExchangedToken = "sess-Exch4nged-q7";
const std::string kAccessToken = "acc-Acc3ss-k2";
// The mcp-token reply as the service sends it, and as the token file must hold it.
const std::string kAccessReply =
    R"({ "token": "acc-Acc3ss-k2", "expiresIn": 3600, "account": { "name": "Test Person", "id": 7 } })";
const std::string kAccessFile = R"({"account":{"id":7,"name":"Test Person"},"expiresIn":3600,"token":"acc-Acc3ss-k2"})";

// `word` in `text` with no letter or digit on either side (temporary folder
// names hold random letters and digits, so a bare substring test of "t1"
// could hit one of them).
bool contains_word(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        size_t end = at + word.size();
        bool right = end >= text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (left && right) return true;
    }
    return false;
}

// Values that hold a token are compared with EXPECT_TRUE and a description,
// so that a failure does not print the token.

// Checks that no secret reaches an output; names the secret, never shows the output.
void expect_no_secrets(const std::string& what, const std::string& text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) EXPECT_FALSE(contains_word(text, s)) << what << " shows the secret " << s;
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& exact) {
    size_t n = 0;
    for (auto& l : lines) n += l == exact;
    return n;
}

size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
    size_t n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
}

// `gio open URL` in the desktop, its standard error (and that of the
// application it starts) into `err_file`; gives gio's exit status.
int gio_open(const Desktop& desk, const std::string& url, const std::string& err_file) {
    shell::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "exec /usr/bin/gio open \"$1\" 2>\"$2\"", "sh", url, err_file};
    c.env = desk.env().vars;
    c.out = shell::Stdio::Null;
    c.err = shell::Stdio::Null;
    auto ch = shell::spawn_process(c);
    if (!ch) return -1;
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        auto r = ch->try_wait();
        if (!r) return -1;
        if (*r) return WIFEXITED(**r) ? WEXITSTATUS(**r) : -1;
        std::this_thread::sleep_for(20ms);
    }
    return -1;  // the Child kills it on destruction
}

std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream is(read_file(path));
    std::string line;
    while (std::getline(is, line)) out.push_back(line);
    return out;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

int mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// One page command through the driver page; its value, or the failure as text.
Json call(PageDriver& page, const std::string& cmd) {
    auto a = page.answer(page.send(cmd));
    if (!a) return Json("no answer to " + cmd);
    if (!a->value("ok", false)) return Json("failed: " + a->value("error", std::string()));
    return (*a)["value"];
}

// Everything a sign-in test needs: the desktop with a keyring, the test cloud,
// the test browser, and the test host installed as the application.
struct SignIn {
    Desktop desk;
    qv_test::ScratchDir scratch{"qv-signin"};
    qv_test::TestCa ca = qv_test::make_test_ca(scratch.path());
    qv_test::TlsServer cloud{ca};
    std::string exe;
    std::string browser_log = scratch / "browser.log";

    SignIn() {
        desk.start_keyring();
        exe = install_bundle(desk, test_host_binary());
        cloud.set_routes({
            {"/api/auth/desktop/exchange",
             {{"status", 200},
              {"headers", {{"Content-Type", "application/json"}}},
              {"body", Json{{"token", kExchangedToken}}.dump()}}},
            {"/api/auth/desktop/mcp-token",
             {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", kAccessReply}}},
        });
        install_test_browser();
    }

    // A desktop entry of the test's own as the default https handler; it
    // writes each URL it is started with to browser_log.
    void install_test_browser() const {
        const std::string script = scratch / "browser.sh";
        write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_log + "'\n", 0755);
        const std::string apps = desk.home() + "/.local/share/applications";
        write_file(apps + "/qv-test-browser.desktop",
                   "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script +
                       " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
        desk.run({"/usr/bin/gio", "mime", "x-scheme-handler/https", "qv-test-browser.desktop"});
    }

    Environment app_env(Environment e = {}) const {
        e.set("QV_TEST_CLOUD_ORIGIN", cloud.origin());
        e.set("QV_TEST_CLOUD_CA", ca.ca_pem);
        e.set("QUORVALE_NODE_PATH", "/usr/bin/node");
        return e;
    }

    std::string token_file() const { return desk.home() + "/.quorvale/cloud.json"; }

    // The keyring's item as another client of the keyring sees it.
    std::string keyring_item() const {
        std::string out =
            desk.run({"/usr/bin/secret-tool", "lookup", "service", "app.quorvale.desktop", "account", "session"});
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::vector<qv_test::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<qv_test::RecordedRequest> out;
        for (auto& r : cloud.requests())
            if (r.url == path) out.push_back(r);
        return out;
    }

    bool wait_for_token_file(const std::string& content) const {
        return wait_until([&] { return read_file(token_file()) == content; });
    }
};

TEST(SignInE2E, TheDesktopHasTheTestBrowserAndTheApplicationAsHandlers) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    std::string https = s.desk.run({"/usr/bin/gio", "mime", "x-scheme-handler/https"});
    EXPECT_NE(https.find("Default application for \u201cx-scheme-handler/https\u201d: qv-test-browser.desktop"),
              std::string::npos)
        << https;
    // The application installed is the desktop's handler of quorvale: links.
    std::string links = s.desk.run({"/usr/bin/gio", "mime", "x-scheme-handler/quorvale"});
    EXPECT_NE(links.find("Default application for \u201cx-scheme-handler/quorvale\u201d: quorvale.desktop"),
              std::string::npos)
        << links;
    const std::string entry = s.desk.home() + "/.local/share/applications/quorvale.desktop";
    const std::string text = read_file(entry);
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quorvale;"), std::string::npos) << text;
    EXPECT_NE(text.find(s.exe), std::string::npos) << text;
    // The keyring answers another client, and holds no sign-in yet.
    EXPECT_TRUE(s.keyring_item().empty()) << "the keyring still holds the token";
}

TEST(SignInE2E, ATokenLinkOpenedWhileRunningIsStoredAndThePageIsTold) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    auto listening = page.answer(page.listen(kStoredEvent));
    ASSERT_TRUE(listening && listening->value("ok", false)) << page.reports();
    EXPECT_EQ(call(page, "get_signin_token"), Json(nullptr));
    ASSERT_TRUE(app.wait_for_window("Quorvale"));

    // The browser comes back: the desktop hands the link to the running instance.
    const std::string gio_err = s.scratch / "gio.err";
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?token=t1", gio_err), 0);
    ASSERT_TRUE(app.wait_for_line(kStoredLine)) << app.stderr_text();
    EXPECT_TRUE(wait_until([&] { return page.events(kStoredEvent).size() == 1; })) << page.reports();
    EXPECT_TRUE(call(page, "get_signin_token") == Json("t1")) << "get_signin_token does not answer the stored token";
    EXPECT_TRUE(s.keyring_item() == "t1") << "the keyring does not hold the token";
    EXPECT_EQ(processes_running(s.exe), std::vector<int>{app.pid()});
    EXPECT_EQ(windows_titled(s.desk, "Quorvale").size(), 1u);

    // The refresh after sign-in writes the whole reply, owner-only.
    EXPECT_TRUE(s.wait_for_token_file(kAccessFile)) << "the token file is not the reply" << app.stderr_text();
    EXPECT_EQ(mode_of(s.token_file()), 0600);
    auto refreshes = s.requests_to("/api/auth/desktop/mcp-token");
    ASSERT_FALSE(refreshes.empty());
    for (auto& r : refreshes) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.header("authorization") == "Bearer t1") << "the refresh does not carry the session token";
        EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(s.requests_to("/api/auth/desktop/exchange").empty());

    // The browser: the default https handler gets the login URL, on every call.
    EXPECT_EQ(call(page, "sign_in_open_browser"), Json(kLoginUrl));
    EXPECT_TRUE(wait_until([&] { return file_lines(s.browser_log).size() == 1; }));
    EXPECT_EQ(call(page, "sign_in_open_browser"), Json(kLoginUrl));
    EXPECT_TRUE(wait_until([&] { return file_lines(s.browser_log).size() == 2; }));
    EXPECT_EQ(file_lines(s.browser_log), (std::vector<std::string>{kLoginUrl, kLoginUrl}));

    // Sign-out: the keyring item and the token file go; reading again gives null.
    EXPECT_EQ(call(page, "clear_signin_token"), Json(nullptr));
    EXPECT_FALSE(exists(s.token_file()));
    EXPECT_TRUE(s.keyring_item().empty()) << "the keyring still holds the token";
    EXPECT_TRUE(call(page, "get_signin_token") == Json(nullptr)) << "a token is still read after sign-out";
    EXPECT_EQ(call(page, "clear_signin_token"), Json(nullptr)) << "signing out twice is no failure";

    auto lines = app.lines();
    EXPECT_EQ(count_lines(lines, kLinkLine), 1u) << app.stderr_text();
    EXPECT_EQ(count_lines(lines, kStoredLine), 1u);
    EXPECT_EQ(count_containing(lines, "refresh failed: "), 0u) << app.stderr_text();
    EXPECT_EQ(page.events(kStoredEvent), std::vector<Json>{Json(nullptr)}) << "one event, payload null";
    expect_no_secrets("the application's standard error", app.stderr_text(), {"t1", kAccessToken});
    expect_no_secrets("gio's standard error", read_file(gio_err), {"t1", kAccessToken});
}

TEST(SignInE2E, ACodeLinkThatStartsTheApplicationIsExchangedOnce) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()), {"quorvale://auth/callback?code=abc"});
    ASSERT_TRUE(app.wait_for_line(kStoredLine, 30s)) << app.stderr_text();
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    EXPECT_TRUE(call(page, "get_signin_token") == Json(kExchangedToken)) << "get_signin_token does not answer the exchanged token";
    EXPECT_TRUE(s.keyring_item() == kExchangedToken) << "the keyring does not hold the exchanged token";
    EXPECT_TRUE(s.wait_for_token_file(kAccessFile)) << "the token file is not the reply" << app.stderr_text();
    EXPECT_EQ(mode_of(s.token_file()), 0600);

    auto exchanges = s.requests_to("/api/auth/desktop/exchange");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].method, "POST");
    EXPECT_TRUE(exchanges[0].body == R"({"code":"abc"})") << "the exchange body is not the compact code object";
    EXPECT_EQ(exchanges[0].header("content-type"), "application/json");
    EXPECT_FALSE(exchanges[0].has_header("authorization"));
    // The start-up refresh may have read the keyring before or after the store;
    // every refresh that was sent carries the exchanged token.
    auto refreshes = s.requests_to("/api/auth/desktop/mcp-token");
    ASSERT_FALSE(refreshes.empty());
    for (auto& r : refreshes)
        EXPECT_TRUE(r.header("authorization") == "Bearer " + kExchangedToken) << "a refresh without the session token";

    // Delivered once: one line each, one exchange, also a while later.
    std::this_thread::sleep_for(1s);
    auto lines = app.lines();
    EXPECT_EQ(count_containing(lines, "[quorvale] deep-link: "), 1u) << app.stderr_text();
    EXPECT_EQ(count_lines(lines, kLinkLine), 1u);
    EXPECT_EQ(count_lines(lines, kStoredLine), 1u);
    EXPECT_EQ(s.requests_to("/api/auth/desktop/exchange").size(), 1u);
    for (auto& l : lines)
        EXPECT_FALSE(l.rfind("[quorvale] ", 0) == 0 && l.find(" failed: ") != std::string::npos) << l;
    expect_no_secrets("the application's standard error", app.stderr_text(), {"abc", kExchangedToken, kAccessToken});
}

// The exchange and the keyring run beside the main thread, one link at a
// time in arrival order: while a code waits on a cloud that never answers,
// the page's commands and the desktop's hand-over of further links answer at
// once, and the later token link is handled after the code's exchange fails.
TEST(SignInE2E, ALinkWaitingOnTheCloudHoldsNeitherTheWindowNorTheHandOver) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    s.cloud.route("/api/auth/desktop/exchange", {{"hang", true}});
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    ASSERT_TRUE(app.wait_for_window("Quorvale"));

    const std::string gio_err = s.scratch / "gio.err";
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?code=slow1", gio_err), 0);
    ASSERT_TRUE(wait_until([&] { return s.requests_to("/api/auth/desktop/exchange").size() == 1; }))
        << app.stderr_text();
    // The exchange is under way: another hand-over and a page command answer.
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?token=after1", gio_err), 0);
    EXPECT_EQ(call(page, "plugin:app|name"), Json("Quorvale"));
    EXPECT_EQ(call(page, "get_signin_token"), Json(nullptr));
    EXPECT_EQ(count_containing(app.lines(), "exchange failed"), 0u) << "answered only after the exchange gave up";

    // In arrival order: the code's exchange fails at its time limit, then the token is stored.
    ASSERT_TRUE(app.wait_for_line(kStoredLine, 40s)) << app.stderr_text();
    std::vector<std::string> ours;
    for (auto& l : app.lines())
        if (l.rfind("[quorvale] deep-link", 0) == 0 || l.rfind("[quorvale] exchange", 0) == 0 || l == kStoredLine)
            ours.push_back(l.substr(0, l.find(": exchange request failed: ") == std::string::npos
                                           ? l.size()
                                           : l.find(": exchange request failed: ") + 1));
    EXPECT_EQ(ours, (std::vector<std::string>{kLinkLine, "[quorvale] exchange failed:", kLinkLine, kStoredLine}))
        << app.stderr_text();
    EXPECT_TRUE(call(page, "get_signin_token") == Json("after1")) << "the later token is not the stored one";
    expect_no_secrets("the application's standard error", app.stderr_text(), {"slow1", "after1"});
}

// After a sign-out the last link, which carried the token, is no longer
// answered by the deep-link plugin.
TEST(SignInE2E, TheLastLinkIsForgottenAtSignOut) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    ASSERT_TRUE(app.wait_for_window("Quorvale"));
    const std::string gio_err = s.scratch / "gio.err";
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?token=t1", gio_err), 0);
    ASSERT_TRUE(app.wait_for_line(kStoredLine)) << app.stderr_text();
    EXPECT_TRUE(call(page, "plugin:deep-link|get_current") == Json::array({"quorvale://auth/callback?token=t1"}))
        << "get_current does not answer the delivery";
    EXPECT_EQ(call(page, "clear_signin_token"), Json(nullptr));
    EXPECT_EQ(call(page, "plugin:deep-link|get_current"), Json(nullptr));
}

// The real web app from the build: the person clicks "Sign in", comes back
// through the link, sees "Signed in.", clicks "Sign out" and sees "Not signed in.".
TEST(SignInE2E, TheWebAppsButtonsSignInAndOutAsAPersonSeesIt) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    App app(s.desk, s.exe, s.app_env());
    auto shows = [&](const std::string& text) {
        Json snap;
        bool ok = app.wait_for_a11y(
            [&](const Json& j) { return page_text(j, "http://127.0.0.1:").find(text + "\n") != std::string::npos; },
            40s, &snap);
        if (!ok) ADD_FAILURE() << "the page does not show " << text << ":\n" << page_text(snap);
        return ok;
    };
    ASSERT_TRUE(shows("Cloud sign-in")) << app.stderr_text();
    ASSERT_TRUE(shows("Not signed in."));

    auto sign_in = wait_for_control(s.desk, "Quorvale", "push button", "Sign in", 30s);
    ASSERT_TRUE(sign_in) << s.desk.controls().dump();
    ASSERT_TRUE(click_control(s.desk, *sign_in));
    EXPECT_TRUE(wait_until([&] { return file_lines(s.browser_log) == std::vector<std::string>{kLoginUrl}; }))
        << read_file(s.browser_log);
    EXPECT_TRUE(shows("Finish signing in in your browser."));

    const std::string gio_err = s.scratch / "gio.err";
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?token=t1", gio_err), 0);
    EXPECT_TRUE(shows("Signed in."));
    EXPECT_TRUE(s.wait_for_token_file(kAccessFile));

    auto sign_out = wait_for_control(s.desk, "Quorvale", "push button", "Sign out", 30s);
    ASSERT_TRUE(sign_out) << s.desk.controls().dump();
    ASSERT_TRUE(click_control(s.desk, *sign_out));
    EXPECT_TRUE(shows("Signed out."));
    EXPECT_TRUE(shows("Not signed in."));
    EXPECT_TRUE(wait_for_control(s.desk, "Quorvale", "push button", "Sign in", 20s)) << "Sign in is offered again";
    EXPECT_TRUE(s.keyring_item().empty()) << "the keyring still holds the token";
    EXPECT_FALSE(exists(s.token_file()));

    expect_no_secrets("the application's standard error", app.stderr_text(), {"t1", kAccessToken});
    expect_no_secrets("gio's standard error", read_file(gio_err), {"t1", kAccessToken});
}

}  // namespace

namespace {

using qv::test::StandInPrompter;

// The keyring's login collection locked, as on a desktop that logged in
// without a password.
void lock_login_collection(const Desktop& desk) {
    desk.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
              "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
              "['/org/freedesktop/secrets/collection/login']"});
}

// Another client's sign-in item (secret-tool's, stored as a person would).
void store_item_as_another_client(const Desktop& desk, const std::string& secret) {
    desk.run({"/bin/sh", "-c",
              "printf %s \"$1\" | /usr/bin/secret-tool store --label=session service app.quorvale.desktop account session",
              "sh", secret});
}

// The bus's count of the application's match rules: now ("MatchRules") or at
// most so far ("PeakMatchRules").
long match_rules_of_app(const Desktop& desk, const std::string& which) {
    std::string owner = desk.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                  "--object-path", "/org/freedesktop/DBus", "--method",
                                  "org.freedesktop.DBus.GetNameOwner", "app.quorvale.desktop"});
    size_t q1 = owner.find('\''), q2 = owner.find('\'', q1 + 1);
    if (q1 == std::string::npos || q2 == std::string::npos) return -1;
    std::string stats = desk.run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                  "--object-path", "/org/freedesktop/DBus", "--method",
                                  "org.freedesktop.DBus.Debug.Stats.GetConnectionStats",
                                  owner.substr(q1 + 1, q2 - q1 - 1)});
    size_t at = stats.find("'" + which + "': <uint32 ");
    if (at == std::string::npos) return -1;
    return std::atol(stats.c_str() + at + which.size() + 12);
}

}  // namespace

// A sign-out while a code is being exchanged wins: the exchanged token is not
// stored, a link that was waiting behind it is dropped, and the pages hear of
// no sign-in; a link that comes after the sign-out signs in as usual.
TEST(SignInE2E, ASignOutDuringTheCodeExchangeSticks) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    s.cloud.route("/api/auth/desktop/exchange",
                  {{"status", 200}, {"delayMs", 5000}, {"body", Json{{"token", kExchangedToken}}.dump()}});
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    auto listening = page.answer(page.listen(kStoredEvent));
    ASSERT_TRUE(listening && listening->value("ok", false)) << page.reports();
    ASSERT_TRUE(app.wait_for_window("Quorvale"));

    const std::string gio_err = s.scratch / "gio.err";
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?code=slow1", gio_err), 0);
    ASSERT_TRUE(wait_until([&] { return s.requests_to("/api/auth/desktop/exchange").size() == 1; }))
        << app.stderr_text();
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?token=waiting1", gio_err), 0);
    // gio ends once it has started the second process: the link is waiting
    // once the application has it as its last delivery.
    ASSERT_TRUE(wait_until([&] {
        return call(page, "plugin:deep-link|get_current") == Json::array({"quorvale://auth/callback?token=waiting1"});
    })) << "the link did not reach the application";
    EXPECT_EQ(call(page, "clear_signin_token"), Json(nullptr));

    // The exchange's answer comes in after the sign-out: nothing of it stays.
    ASSERT_TRUE(app.wait_for_line("[quorvale] signin token not kept: signed out meanwhile")) << app.stderr_text();
    ASSERT_TRUE(app.wait_for_line("[quorvale] opened items left out: 1 of 1 (a sign-out came after them)"))
        << app.stderr_text();
    EXPECT_EQ(call(page, "get_signin_token"), Json(nullptr)) << "the sign-in came back after the sign-out";
    EXPECT_TRUE(s.keyring_item().empty()) << "the keyring holds a token after the sign-out";
    EXPECT_FALSE(exists(s.token_file()));
    EXPECT_EQ(count_lines(app.lines(), kStoredLine), 0u) << app.stderr_text();
    EXPECT_TRUE(page.events(kStoredEvent).empty()) << page.reports();

    // After the sign-out, a sign-in is a sign-in.
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?token=after2", gio_err), 0);
    ASSERT_TRUE(app.wait_for_line(kStoredLine)) << app.stderr_text();
    EXPECT_TRUE(wait_until([&] { return page.events(kStoredEvent).size() == 1; })) << page.reports();
    EXPECT_TRUE(call(page, "get_signin_token") == Json("after2")) << "the later sign-in is not stored";
    EXPECT_TRUE(s.keyring_item() == "after2") << "the keyring does not hold the later token";
    expect_no_secrets("the application's standard error", app.stderr_text(),
                      {"slow1", "waiting1", "after2", kExchangedToken});
}

// The worker cannot take a 33rd waiting delivery: that delivery is left out
// altogether, neither the last delivery nor an event.
TEST(SignInE2E, ADeliveryTheWorkerCannotTakeIsNeitherKeptNorEmitted) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    s.cloud.route("/api/auth/desktop/exchange", {{"hang", true}});
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    const std::string kNewUrl = "deep-link://new-url";
    auto listening = page.answer(page.listen(kNewUrl));
    ASSERT_TRUE(listening && listening->value("ok", false)) << page.reports();
    ASSERT_TRUE(app.wait_for_window("Quorvale"));

    const std::string gio_err = s.scratch / "gio.err";
    EXPECT_EQ(gio_open(s.desk, "quorvale://auth/callback?code=held", gio_err), 0);
    ASSERT_TRUE(wait_until([&] { return s.requests_to("/api/auth/desktop/exchange").size() == 1; }))
        << app.stderr_text();
    // While the worker waits on the cloud: 32 deliveries wait, the 33rd is one too many.
    for (int n = 1; n <= 33; ++n) {
        int status = -1;
        s.desk.run({"/usr/bin/gdbus", "call", "--session", "--dest", "app.quorvale.desktop", "--object-path",
                    "/app/quorvale/desktop", "--method", "org.gtk.Application.Open",
                    "['quorvale://auth/callback?n=" + std::to_string(n) + "']", "", "{}"},
                   {}, &status);
        ASSERT_EQ(status, 0) << n;
    }
    EXPECT_TRUE(call(page, "plugin:deep-link|get_current") == Json::array({"quorvale://auth/callback?n=32"}))
        << "the last delivery is not the last one taken";
    EXPECT_TRUE(wait_until([&] { return page.events(kNewUrl).size() >= 33; })) << page.reports();
    std::this_thread::sleep_for(500ms);
    auto events = page.events(kNewUrl);
    EXPECT_EQ(events.size(), 33u);
    for (const auto& e : events) EXPECT_NE(e, Json::array({"quorvale://auth/callback?n=33"}));
    EXPECT_EQ(count_lines(app.lines(), "[quorvale] opened items left out: 1 of 1 (32 deliveries are waiting already)"),
              1u)
        << app.stderr_text();
}

// A locked keyring with no sign-in in it: no prompt at start or for the
// page's reads and sign-out, and nothing fails.
TEST(SignInE2E, ALockedKeyringWithNothingStoredAsksNothing) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    StandInPrompter dismiss(StandInPrompter::Mode::Dismiss, s.desk.env().vars);
    lock_login_collection(s.desk);
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    // The keyring answers in the order asked: the start-up refresh's read
    // came first, so its line (if any) is out by the time these answer.
    EXPECT_EQ(call(page, "get_signin_token"), Json(nullptr));
    EXPECT_EQ(call(page, "clear_signin_token"), Json(nullptr));
    EXPECT_EQ(call(page, "get_signin_token"), Json(nullptr));
    EXPECT_EQ(dismiss.prompts(), 0);
    EXPECT_EQ(count_containing(app.lines(), "refresh failed"), 0u) << app.stderr_text();
}

// A prompt nobody answers (the item is stored, the keyring locked): the
// start-up refresh's read and 300 reads of the page wait on one prompt
// without a thread each, and Quit takes the prompt down.
TEST(SignInE2E, AnUnansweredPromptIsOneWaitAndQuitTakesItDown) {
    SignIn s;
    ASSERT_FALSE(s.exe.empty());
    store_item_as_another_client(s.desk, "stored-t9");
    StandInPrompter hang(StandInPrompter::Mode::Hang, s.desk.env().vars);
    lock_login_collection(s.desk);
    PageDriver page{s.desk};
    App app(s.desk, s.exe, s.app_env(page.app_env()));
    ASSERT_TRUE(page.wait_loaded()) << page.reports() << app.stderr_text();
    auto win = app.wait_for_window("Quorvale");
    ASSERT_TRUE(win);
    ASSERT_TRUE(hang.wait_for_prompts(1)) << "the start-up refresh did not ask" << app.stderr_text();
    const size_t before = threads_of(app.pid());
    const long rules_before = match_rules_of_app(s.desk, "MatchRules");
    ASSERT_GE(rules_before, 0) << "the bus gives no statistics";
    for (int i = 0; i < 300; ++i) page.send("get_signin_token");
    // Answered after the 300 have reached the application (one channel, in order).
    EXPECT_EQ(call(page, "plugin:app|name"), Json("Quorvale"));
    const size_t after = threads_of(app.pid());
    RecordProperty("threads_before", static_cast<int>(before));
    RecordProperty("threads_after", static_cast<int>(after));
    EXPECT_LE(after, before + 10) << before << " threads before the calls, " << after << " after";
    // Nor a connection's worth of D-Bus match rules (the bus allows 512 per connection).
    const long rules_peak = match_rules_of_app(s.desk, "PeakMatchRules");
    RecordProperty("match_rules_before", static_cast<int>(rules_before));
    RecordProperty("match_rules_peak", static_cast<int>(rules_peak));
    EXPECT_LE(rules_peak, rules_before + 30) << rules_before << " match rules before the calls, at most " << rules_peak;
    EXPECT_EQ(hang.prompts(), 1);
    EXPECT_EQ(hang.closed(), 0);

    s.desk.xdotool({"windowfocus", "--sync", *win});
    s.desk.xdotool({"key", "--clearmodifiers", "ctrl+q"});
    auto st = app.wait_exit(15s);
    ASSERT_TRUE(st) << "Quit did not end the process";
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(hang.wait_for_closed(1)) << "the prompt outlived the application";
    expect_no_secrets("the application's standard error", app.stderr_text(), {"stored-t9"});
}
