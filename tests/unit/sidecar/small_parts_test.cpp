// Pure parts of the local server: the port probe, the server script lookup,
// script navigation, the failure page script, and the navigation guard.
#include "sidecar/failure_page.h"
#include "sidecar/free_port.h"
#include "sidecar/nav_guard.h"
#include "shell/base/js_literal.h"
#include "sidecar/server_script.h"

#include "quorvale/build_settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qv::sidecar;

using namespace sidecar_test;

// The port is checked by binding it on loopback right away; a failed bind means it is taken. Zero
// is rejected because binding port 0 succeeds with some other port.
TEST(FreePort, GivesALoopbackPortThatCanBeBound) {
    auto p = pick_free_port();
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_NE(*p, 0);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << *p << " not free";
    ::close(s);
}

// The script is looked for at <root>/resources/web/server.js. When it is absent, the message names
// that full path. An error passed in place of the root is returned with a prefix added.
TEST(ServerScript, FoundMissingAndNoResourceFolder) {
    TempDir dir;
    std::string js = dir.path() + "/resources/web/server.js";
    auto missing = resolve_server_js_in(dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Bundled Next.js server not found at " + js +
                                   ". Did `bash scripts/prepare-resources` run before `cmake --build --preset release`?");
    std::filesystem::create_directories(dir.path() + "/resources/web");
    // An empty file is enough to count as found; its content is not checked.
    std::ofstream(js) << "";
    auto found = resolve_server_js_in(dir.path());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, js);
    auto none = resolve_server_js_in(shell::err("no executable path"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "could not determine the application's resource folder: no executable path");
}

TEST(ScriptNavigation, EscapesAsAQuotedLiteral) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://127.0.0.1:4000/", "\"http://127.0.0.1:4000/\""},
        {"a\\b\"c'd", "\"a\\\\b\\\"c'd\""},
        {std::string("t\tn\nr\r0\0e", 9), "\"t\\tn\\nr\\r0\\0e\""},
        {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
        {"\xC2\x85 \xE2\x80\xA8 \xC2\xA0 \xEF\xBB\xBF", "\"\\u{85} \\u{2028} \\u{a0} \\u{feff}\""},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
        {"bad\xff", "\"bad\\u{fffd}\""},
        {"", "\"\""},
    };
    for (auto& c : cases) EXPECT_EQ(shell::js_string_literal(c.in), c.out) << c.in;
    // The navigation script passes the same kind of literal to window.location.replace.
    EXPECT_EQ(shell::navigation_script("http://127.0.0.1:1/a\"b"), "window.location.replace(\"http://127.0.0.1:1/a\\\"b\")");
}

// Only backslash, double quote, newline and carriage return are escaped; tab, single quote and
// markup characters pass through. A literal backslash-n in the text only has its backslash
// doubled.
TEST(FailurePage, EscapesOnlyTheFourCharacters) {
    EXPECT_EQ(escape_failure_message("a\\b\"c\nd\re't\t<x>&"), "a\\\\b\\\"c\\nd\\re't\t<x>&");
    EXPECT_EQ(escape_failure_message("\\n"), "\\\\n");
}

// Evaluates the page script in Node.js against a minimal DOM and reports what
// the page would show.
TEST(FailurePage, ScriptShowsTheMessageAsTextInTheReport) {
    // The message mixes CRLF, a tag with an event handler, quotes, a backslash, an ampersand and
    // non-ASCII text. The test checks both that it survives escaping into the script and that none
    // of it turns into markup.
    const std::string message = "Sidecar exited before reporting ready.\r\n\nstderr> <img src=x onerror=alert(1)> \"q\" \\ & \xE2\x9C\x93";
    TempDir dir;
    std::ofstream(dir.path() + "/page.js") << failure_page_script(message);
    // The harness stubs only what the page script uses. body.innerHTML is a plain field. The
    // element is found by id only once the injected markup contains it.
    // querySelectorAll('[style]') parses style attributes out of the markup and records every
    // cssText assignment.
    std::ofstream(dir.path() + "/run.js") << R"js(
const fs = require('fs');
const pre = { id: 'qv-err', textContent: '' };
const body = { innerHTML: 'start page' };
// The elements that carry a style attribute, in document order; what the script
// sets through the CSSOM is recorded.
const applied = [];
body.querySelectorAll = (sel) => sel !== '[style]' ? [] : [...body.innerHTML.matchAll(/<(\w+)[^>]* style="([^"]*)"/g)].map((m) => ({
  getAttribute: (name) => (name === 'style' ? m[2] : null),
  style: { set cssText(v) { applied.push([m[1], v]); } },
}));
globalThis.document = { body, getElementById: (id) => (id === 'qv-err' && body.innerHTML.includes('id="qv-err"') ? pre : null) };
eval(fs.readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify({ html: body.innerHTML, text: pre.textContent, applied }));
)js";
    // Node's output goes to a file that is then parsed as JSON; a nonzero exit fails the test
    // before parsing.
    std::string cmd = "/usr/bin/node " + dir.path() + "/run.js " + dir.path() + "/page.js > " + dir.path() + "/out.json";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(dir.path() + "/out.json");
    auto out = nlohmann::json::parse(f);
    // The message reaches the page unchanged, and only as the pre element's text; the markup holds
    // no img tag.
    EXPECT_EQ(out["text"], message);
    const std::string html = out["html"];
    EXPECT_EQ(html.find("<img"), std::string::npos);
    const std::string code = "<code style=\"background:#1A1626;padding:1px 6px;border-radius:4px\">";
    // The markup is fixed and the pre is empty, because the message is set as text afterwards. The
    // ampersands in the shown command are entity-escaped.
    EXPECT_EQ(html,
              "<div style=\"max-width:760px;margin:48px auto;padding:0 24px;font:13px/1.55 -apple-system,"
              "BlinkMacSystemFont,sans-serif;color:#C9C2DB\">"
              "<h1 style=\"font:600 18px -apple-system;color:#FF6B6B;margin:0 0 16px\">Could not start Quorvale</h1>"
              "<p style=\"margin:0 0 12px;color:#8E869F\">The bundled local server failed to start. Details below "
              "\xE2\x80\x94 copy this if you report the issue.</p>"
              "<pre id=\"qv-err\" style=\"white-space:pre-wrap;word-break:break-word;background:#1A1626;"
              "padding:12px 16px;border-radius:8px;border:1px solid #2A2440;max-height:60vh;overflow:auto;"
              "font:12px/1.45 ui-monospace,SFMono-Regular,Menlo,monospace\"></pre>"
              "<p style=\"margin-top:20px;color:#8E869F\">Common fixes:</p>"
              "<ul style=\"margin:6px 0 0;padding-left:18px;color:#8E869F;line-height:1.7\">"
              "<li>Install / repair Node 20+: " + code +
                  "brew install node@22 &amp;&amp; brew link --overwrite node@22</code></li>"
                  "<li>Verify it runs: " + code + "/usr/local/bin/node --version</code></li>"
                  "<li>Override the chosen Node binary: " + code +
                  "QUORVALE_NODE_PATH=\xE2\x80\xA6/node /Applications/Quorvale.app/Contents/MacOS/quorvale</code></li>"
                  "</ul></div>");
    // Every style attribute is applied through the CSSOM, whatever the page's policy does with the attributes.
    std::vector<std::pair<std::string, std::string>> applied = out["applied"];
    // Nine styled elements in document order: div, h1, p, pre, p, ul and three code elements. That
    // is why index 3 is the pre and indexes 6 to 8 are the code elements.
    ASSERT_EQ(applied.size(), 9u) << out["applied"].dump();
    EXPECT_EQ(applied[0], std::make_pair(std::string("div"), std::string("max-width:760px;margin:48px auto;padding:0 24px;"
                                         "font:13px/1.55 -apple-system,BlinkMacSystemFont,sans-serif;color:#C9C2DB")));
    EXPECT_EQ(applied[1], std::make_pair(std::string("h1"), std::string("font:600 18px -apple-system;color:#FF6B6B;margin:0 0 16px")));
    EXPECT_EQ(applied[3].first, "pre");
    for (size_t i = 6; i < 9; ++i)
        EXPECT_EQ(applied[i], std::make_pair(std::string("code"), std::string("background:#1A1626;padding:1px 6px;border-radius:4px")));
}

// In these cases a home path is empty, "/", "//", or a two-lowercase-letter segment, optionally
// followed by projects, settings or dashboard, with an optional trailing slash. Deeper paths, a
// doubled slash after the segment, uppercase, other segment lengths, percent-encoded segments and
// other sections such as login do not count.
TEST(NavGuard, CloudHomePaths) {
    struct Case {
        const char* path;
        bool home;
    } cases[] = {
        {"/", true},           {"/en", true},         {"/en/", true},          {"/en/projects", true},
        {"/de/settings/", true}, {"/en/dashboard", true}, {"//", true},          {"", true},
        {"/en/projects/abc", false}, {"/eng", false},  {"/en//projects", false}, {"/projects", false},
        {"/en/Projects", false}, {"/e", false},        {"/%C3%A9", false},      {"/en/login", false},
    };
    for (auto& c : cases) EXPECT_EQ(is_cloud_home_path(c.path), c.home) << c.path;
}

// A home path on either cloud host redirects to the same path on the local server when a port is
// known, and is cancelled when there is none. Everything else is allowed, including a subdomain of
// the site host, loopback and an empty host.
TEST(NavGuard, Decisions) {
    using K = GuardDecision::Kind;
    const std::string site(qv::kCloudSiteHost), app(qv::kCloudAppHost);
    struct Case {
        std::string host, path;
        std::optional<uint16_t> port;
        GuardDecision want;
    } cases[] = {
        {app, "/", 4100, {K::Redirect, "http://127.0.0.1:4100/"}},
        {site, "/en/projects/", 4100, {K::Redirect, "http://127.0.0.1:4100/en/projects/"}},
        {site, "/en/projects", std::nullopt, {K::Cancel, ""}},
        {site, "/en/projects/abc", 4100, {K::Allow, ""}},
        {"www." + site, "/", 4100, {K::Allow, ""}},
        {"127.0.0.1", "/", 4100, {K::Allow, ""}},
        {"", "/", 4100, {K::Allow, ""}},
        {"example.com", "/en", 4100, {K::Allow, ""}},
    };
    for (auto& c : cases) EXPECT_EQ(guard_decision(c.host, c.path, c.port), c.want) << c.host << c.path;
}
