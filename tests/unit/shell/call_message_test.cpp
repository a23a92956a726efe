// A page call's message read as the bridge reads it: the head (id and
// command name) from the start of the text, then, for an admitted call only,
// the whole message checked against that head.
#include "shell/bridge/call_message.h"

#include <gtest/gtest.h>

#include <string>

namespace cm = shell::call_message;
using shell::Json;

namespace {

// "found <id> <cmd>", "malformed <id>" or "need more".
std::string head_of(std::string_view text, bool whole = true) {
    cm::Head h;
    switch (cm::scan_head(text, whole, h)) {
        case cm::HeadScan::Found: return "found " + h.id.dump() + " " + h.cmd;
        case cm::HeadScan::Malformed: return "malformed " + h.id.dump();
        case cm::HeadScan::NeedMore: return "need more";
    }
    return "?";
}

std::string nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

}  // namespace

TEST(CallMessage, TheHeadIsReadWithoutTheArguments) {
    struct Case {
        std::string text;
        std::string head;
    } cases[] = {
        {R"({"id":1,"cmd":"plugin:app|name","args":{},"bytes":false})", "found 1 plugin:app|name"},
        {R"( { "id" : "a\"b" , "cmd" : "x\\" } )", "found \"a\\\"b\" x\\"},
        {R"({"cmd":"c","id":7})", "found 7 c"},
        {R"({"other":[{"x":"]}\""}],"id":2,"cmd":"c"})", "found 2 c"},
        // What follows the head is not looked at: arguments that would not parse included.
        {R"({"id":3,"cmd":"c","args":[[[}})", "found 3 c"},
        {"{\"id\":4,\"cmd\":\"c\",\"args\":" + nested(100000) + "}", "found 4 c"},
        // An id that cannot carry an answer is null; the call is then refused as malformed.
        {R"({"id":{"a":1},"cmd":"c"})", "found null c"},
        {"{\"id\":" + nested(100000) + ",\"cmd\":\"c\"}", "found null c"},
        {R"({"cmd":"c","args":{}})", "found null c"},
        // The head must come before "args".
        {R"({"id":5,"args":{},"cmd":"c"})", "malformed 5"},
        {R"({"args":{},"id":5,"cmd":"c"})", "malformed null"},
        {R"({"id":6,"cmd":7})", "malformed 6"},
        {R"({"id":6})", "malformed 6"},
        {R"({"\u0069d":6,"cmd":"c"})", "found null c"},  // keys as written
        {R"([1,2])", "malformed null"},
        {"", "malformed null"},
        {R"({"id":1,"cmd":"c)", "malformed null"},
        // Forms the parser must see: escapes, text beyond ASCII, numbers of other shapes.
        {R"({"id":"\u0041","cmd":"\u0063"})", "found \"A\" c"},
        {"{\"id\":\"\xC3\xA9\",\"cmd\":\"c\"}", "found \"\xC3\xA9\" c"},
        {"{\"id\":1,\"cmd\":\"\xFF\"}", "malformed 1"},
        {R"({"id":-2,"cmd":"c"})", "found -2 c"},
        {R"({"id":1.5,"cmd":"c"})", "found 1.5 c"},
        {R"({"id":007,"cmd":"c"})", "found null c"},
        {R"({"id":12345678901234,"cmd":"c"})", "found 12345678901234 c"},
    };
    for (const auto& c : cases) EXPECT_EQ(head_of(c.text), c.head) << c.text.substr(0, 80);
}

TEST(CallMessage, AStartThatEndsBeforeTheHeadAsksForMore) {
    const std::string text = R"({"id":1,"cmd":"plugin:app|name","args":{}})";
    for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{8}, size_t{20}})
        EXPECT_EQ(head_of(text.substr(0, n), false), "need more") << n;
    EXPECT_EQ(head_of(text.substr(0, 32), false), "found 1 plugin:app|name");
    EXPECT_EQ(head_of(R"(["id")", false), "malformed null");
}

TEST(CallMessage, TheWholeMessageMustSayWhatItsHeadSaid) {
    struct Case {
        std::string text;
        bool ok;
        std::string body;  // the arguments as the handler takes them
    } cases[] = {
        {R"({"id":1,"cmd":"c","args":{"a":[1,2]}})", true, R"({"a":[1,2]})"},
        {R"({"id":1,"cmd":"c"})", true, "{}"},
        {R"({"id":1,"cmd":"c","args":[1,300,-1,"x"],"bytes":true})", true, "bytes 1,44,0,0"},
        {R"({"id":1,"cmd":"c","args":[1],"bytes":"yes"})", true, "[1]"},
        // A repeated key would make the call another than the one judged.
        {R"({"id":1,"cmd":"c","args":{},"cmd":"configure_mcp"})", false, ""},
        {R"({"id":1,"cmd":"c","args":{},"id":2})", false, ""},
        {"{\"id\":1,\"cmd\":\"c\",\"args\":" + nested(129) + "}", false, ""},
        {"{\"id\":1,\"cmd\":\"c\",\"args\":" + nested(127) + "}", true, nested(127)},
        {R"({"id":1,"cmd":"c","args":[[[}})", false, ""},
    };
    for (const auto& c : cases) {
        cm::Head head;
        ASSERT_EQ(cm::scan_head(c.text, true, head), cm::HeadScan::Found) << c.text;
        shell::InvokeBody body;
        bool ok = cm::decode_body(c.text, head, body);
        EXPECT_EQ(ok, c.ok) << c.text.substr(0, 80);
        if (!ok || !c.ok) continue;
        std::string got;
        if (auto* j = std::get_if<Json>(&body)) {
            got = j->dump();
        } else {
            got = "bytes ";
            for (auto b : std::get<std::vector<uint8_t>>(body)) got += std::to_string(b) + ",";
            got.pop_back();
        }
        EXPECT_EQ(got, c.body) << c.text.substr(0, 80);
    }
}
