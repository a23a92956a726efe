// The updater plugin's page commands: what their arguments decode to, and
// the calls refused before any updater is made (the network side runs end to
// end in tests/e2e/update).
#include "test_call.h"
#include "shell/plugins/updater.h"

#include <gtest/gtest.h>

namespace {

using shell::Json;
using testing_support::TestCall;

// Decodes check options straight from a call built around the arguments, with no plugin or app
// involved.
shell::Result<shell::update::CheckOptions> decode(const Json& args) {
    TestCall t("plugin:updater|check", args);
    return shell::decode_check_options(t.call);
}

TEST(UpdaterCheckOptions, DecodesEveryOption) {
    auto o = decode(Json::parse(R"({"headers": {"X-Channel": "beta", "Accept": "application/x"},
        "timeout": 2500.9, "proxy": "http://127.0.0.1:3128", "target": "darwin-x86_64", "allowDowngrades": true})"));
    ASSERT_TRUE(o.ok()) << o.error();
    // The JSON facility keeps object keys sorted; headers follow that order.
    std::vector<std::pair<std::string, std::string>> headers{{"Accept", "application/x"}, {"X-Channel", "beta"}};
    EXPECT_EQ(o->headers, headers);
    // A fractional timeout is cut down to whole milliseconds: 2500.9 becomes 2500.
    EXPECT_EQ(o->timeout, std::chrono::milliseconds(2500));
    // The proxy is parsed as a URL and written back, which adds the trailing slash.
    EXPECT_EQ(o->proxy, "http://127.0.0.1:3128/");
    EXPECT_EQ(o->target, "darwin-x86_64");
    EXPECT_TRUE(o->allow_downgrades);

    // A missing key and an explicit null both leave the option unset.
    for (const char* none : {"{}", R"({"headers": null, "timeout": null, "proxy": null, "target": null,
                                       "allowDowngrades": null})"}) {
        auto d = decode(Json::parse(none));
        ASSERT_TRUE(d.ok()) << none << ": " << d.error();
        EXPECT_TRUE(d->headers.empty());
        EXPECT_FALSE(d->timeout || d->proxy || d->target || d->allow_downgrades) << none;
    }
}

TEST(UpdaterCheckOptions, RefusesMalformedOptionsWithTheArgumentText) {
    const std::string pre = "invalid args `";
    const std::string cmd = "` for command `plugin:updater|check`: ";
    // Each error names the argument key as the page sends it, such as allowDowngrades in camel
    // case. Timeouts must lie in 1 to 86400000 ms, so 0, -5 and 1e300 share the range message,
    // while a numeric string fails on its type. A header value holding CR LF is refused.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"headers": ["X", "y"]})", pre + "headers" + cmd + "invalid type: sequence, expected a map"},
        {R"({"headers": {"X": 1}})", pre + "headers" + cmd + "invalid type: integer `1`, expected a string"},
        {R"({"headers": {"Bad Name": "v"}})", pre + "headers" + cmd + "a header name is not a valid token"},
        {R"({"headers": {"X": "a\r\nInjected: 1"}})", pre + "headers" + cmd + "the value of header X is not valid"},
        {R"({"timeout": "10"})", pre + "timeout" + cmd + "invalid type: string \"10\", expected a number of milliseconds"},
        {R"({"timeout": 0})", pre + "timeout" + cmd + "expected 1 to 86400000 milliseconds"},
        {R"({"timeout": -5})", pre + "timeout" + cmd + "expected 1 to 86400000 milliseconds"},
        {R"({"timeout": 1e300})", pre + "timeout" + cmd + "expected 1 to 86400000 milliseconds"},
        {R"({"proxy": "file:///etc/passwd"})", pre + "proxy" + cmd + "expected an http, https or socks proxy URL"},
        {R"({"proxy": "not a url"})", pre + "proxy" + cmd + "expected an http, https or socks proxy URL"},
        {R"({"target": ""})", pre + "target" + cmd + "expected a platform key"},
        {R"({"allowDowngrades": "yes"})", pre + "allowDowngrades" + cmd + "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& [args, text] : cases) {
        auto r = decode(Json::parse(args));
        ASSERT_FALSE(r.ok()) << args;
        EXPECT_EQ(r.error(), text) << args;
    }
    Json many = Json::object();
    // 65 distinct names, one more than the limit of 64.
    for (int i = 0; i < 65; ++i) many["X-" + std::to_string(i)] = "v";
    auto r = decode(Json{{"headers", many}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), pre + "headers" + cmd + "more than 64 headers");
}

TEST(UpdaterEventName, AdmitsPlainNamesOnly) {
    // Names may be 1 to 100 characters of letters, digits, '-', '/', ':' and '_'. The cases below
    // refuse an empty name, 101 characters, a space, a quote and a newline.
    for (const char* ok : {"qv-update-progress", "updater:progress/1", "a_b"}) EXPECT_TRUE(shell::valid_event_name(ok)) << ok;
    for (const std::string& bad : {std::string(), std::string(101, 'a'), std::string("a b"), std::string("a'b"),
                                   std::string("x\n")})
        EXPECT_FALSE(shell::valid_event_name(bad)) << bad;
}

// Refused before anything runs: no pool work, an answer at once.
TEST(UpdaterPlugin, RefusesBadUpdateIdsAndEventNames) {
    // Each refused call is still claimed, since handle returns true, and is answered before any
    // updater exists.
    shell::UpdaterPlugin plugin;
    const std::string pre = "invalid args `";
    // rid must be a positive integer: a string of digits is not converted, and 0 is refused by
    // value rather than by type.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"download", "{}", pre + "rid` for command `plugin:updater|download`: command plugin:updater|download missing required key rid"},
        {"install", R"({"rid": "1"})", pre + "rid` for command `plugin:updater|install`: invalid type: string \"1\", expected an integer"},
        {"install", R"({"rid": 0})", pre + "rid` for command `plugin:updater|install`: expected a positive update id"},
        {"download_and_install", R"({"rid": 1, "onEvent": "no spaces"})",
         pre + "onEvent` for command `plugin:updater|download_and_install`: expected an event name of 1 to 100 letters, "
               "digits, '-', '/', ':' or '_'"},
    };
    for (const auto& [command, args, text] : cases) {
        TestCall t(std::string("plugin:updater|") + command, Json::parse(args));
        ASSERT_TRUE(plugin.handle(command, t.call)) << command;
        EXPECT_EQ(t.error(), text) << command << " " << args;
    }
    TestCall other("plugin:updater|restart", Json::object());
    // restart is not a command this plugin claims.
    EXPECT_FALSE(plugin.handle("restart", other.call));
}

}  // namespace
