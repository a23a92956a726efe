// The app, event and unsupported areas, and the plugins that answer without a
// window; the window and web-view queries need real windows (end-to-end tests).
#include "test_call.h"
#include "shell/bridge/core_commands.h"
#include "shell/plugins/dialog_plugin.h"

#include <gtest/gtest.h>

namespace {

using shell::Json;
using testing_support::TestCall;

// The app queries answer from the context that make_core builds, and the two listener commands
// answer null. handle_core_command returns whether it claimed the command. It returns false for
// app_hide, which is therefore unknown in this area. shell_version is only checked to be a string,
// because its value is not fixed here.
TEST(AppArea, IdentityFromTheContext) {
    shell::AppHandle app(testing_support::make_core());
    const std::pair<const char*, Json> cases[] = {
        {"name", "Quorvale"},
        {"version", "0.1.297"},
        {"identifier", "app.quorvale.desktop"},
        {"bundle_type", "app"},
        {"supports_multiple_windows", true},
        {"register_listener", nullptr},
        {"remove_listener", nullptr},
    };
    for (const auto& [cmd, want] : cases) {
        TestCall t(std::string("plugin:app|") + cmd, Json::object(), app);
        ASSERT_TRUE(shell::handle_core_command("app", cmd, t.call)) << cmd;
        EXPECT_EQ(t.responder->ok(), true) << cmd;
        EXPECT_EQ(t.responder->value(), want) << cmd;
    }
    TestCall v("plugin:app|shell_version", Json::object(), app);
    ASSERT_TRUE(shell::handle_core_command("app", "shell_version", v.call));
    EXPECT_TRUE(v.responder->value().is_string());

    TestCall hide("plugin:app|app_hide", Json::object(), app);
    EXPECT_FALSE(shell::handle_core_command("app", "app_hide", hide.call));
}

// emit hands its payload to listeners registered natively through app.listen. listen answers with
// the handler number it was sent.
TEST(EventArea, EmitReachesNativeListenersAndListenEchoesTheHandler) {
    shell::AppHandle app(testing_support::make_core());
    Json got = "nothing";
    uint64_t id = app.listen("qv:test", [&](const Json& p) { got = p; });

    TestCall emit("plugin:event|emit", Json{{"event", "qv:test"}, {"payload", {{"a", 1}}}}, app);
    ASSERT_TRUE(shell::handle_core_command("event", "emit", emit.call));
    EXPECT_EQ(emit.responder->ok(), true);
    EXPECT_EQ(got, (Json{{"a", 1}}));

    // A missing payload is null.
    TestCall bare("plugin:event|emit", Json{{"event", "qv:test"}}, app);
    ASSERT_TRUE(shell::handle_core_command("event", "emit", bare.call));
    // The listener is still registered at this point, so the bare emit replaced got with null
    // before unlisten removes it.
    EXPECT_EQ(got, Json(nullptr));
    app.unlisten(id);

    // The handler number comes back unchanged as the answer, so 42 in gives 42 out.
    TestCall listen("plugin:event|listen", Json{{"event", "qv:x"}, {"handler", 42}}, app);
    ASSERT_TRUE(shell::handle_core_command("event", "listen", listen.call));
    EXPECT_EQ(listen.responder->value(), Json(42));

    TestCall unlisten("plugin:event|unlisten", Json{{"event", "qv:x"}, {"eventId", 42}}, app);
    ASSERT_TRUE(shell::handle_core_command("event", "unlisten", unlisten.call));
    EXPECT_EQ(unlisten.responder->ok(), true);

    // Nobody listens in a window that is not open; that is not a failure.
    TestCall to("plugin:event|emit_to", Json{{"target", "nowhere"}, {"event", "qv:x"}}, app);
    ASSERT_TRUE(shell::handle_core_command("event", "emit_to", to.call));
    EXPECT_EQ(to.responder->ok(), true);
}

// A missing key or a value of the wrong type gives a message naming the key, the command and the
// cause. An empty event name has its own message.
TEST(EventArea, BadArguments) {
    shell::AppHandle app(testing_support::make_core());
    const std::pair<const char*, Json> cases[] = {
        {"listen", Json{{"handler", 1}}},
        {"listen", Json{{"event", "e"}, {"handler", "1"}}},
        {"emit", Json{{"event", ""}}},
        {"emit_to", Json{{"event", "e"}}},
    };
    // Each message pairs with cases by index, so the two arrays must keep the same order and
    // length.
    const char* want[] = {
        "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event",
        "invalid args `handler` for command `plugin:event|listen`: invalid type: string \"1\", expected an integer",
        "the event name must not be empty",
        "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key "
        "target",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        TestCall t(std::string("plugin:event|") + cases[i].first, cases[i].second, app);
        ASSERT_TRUE(shell::handle_core_command("event", cases[i].first, t.call));
        EXPECT_EQ(t.error(), want[i]);
    }
}

// Known but unsupported commands are claimed and answered with a "not supported" error. Unknown
// names, whether in a known area or an unknown one, return false and leave the responder with no
// answer, which is an empty optional from ok().
TEST(UnsupportedCommands, AnswerClearlyAndUnknownNamesAreNotFound) {
    const std::pair<const char*, const char*> known[] = {
        {"menu", "new"}, {"menu", "set_as_app_menu"}, {"tray", "new"}, {"tray", "set_tooltip"},
        {"image", "from_bytes"}, {"image", "size"},
    };
    for (auto [area, cmd] : known) {
        TestCall t(std::string("plugin:") + area + "|" + cmd, Json::object());
        ASSERT_TRUE(shell::handle_core_command(area, cmd, t.call)) << area << cmd;
        EXPECT_EQ(t.error(), std::string("plugin:") + area + "|" + cmd + " is not supported by this shell");
    }
    for (auto [area, cmd] : {std::pair{"menu", "bogus"}, {"image", "new_thing"}, {"nope", "x"}, {"window", "fly"}}) {
        TestCall t("x", Json::object());
        EXPECT_FALSE(shell::handle_core_command(area, cmd, t.call)) << area << cmd;
        EXPECT_FALSE(t.responder->ok().has_value());
    }

    // The dialog plugin answers its own unsupported command the same way, but through its own
    // handle method.
    shell::dialog::DialogPlugin dialog;
    TestCall save("plugin:dialog|save", Json::object());
    ASSERT_TRUE(dialog.handle("save", save.call));
    EXPECT_EQ(save.error(), "plugin:dialog|save is not supported by this shell");

    // rid 3 gets an invalid-id error; this test creates no resources beforehand.
    TestCall rid("plugin:resources|close", Json{{"rid", 3}});
    ASSERT_TRUE(shell::handle_core_command("resources", "close", rid.call));
    EXPECT_EQ(rid.error(), "resource id 3 is invalid");
}

// With no window open, the window and web-view lists are empty arrays, and activity_name and
// scene_identifier answer null. A query naming a window reports that window as not found rather
// than going unclaimed.
TEST(WindowArea, AnswersThatNeedNoWindow) {
    shell::AppHandle app(testing_support::make_core());
    for (auto [cmd, want] : {std::pair<const char*, Json>{"get_all_windows", Json::array()},
                             {"activity_name", nullptr},
                             {"scene_identifier", nullptr}}) {
        TestCall t(std::string("plugin:window|") + cmd, Json::object(), app);
        ASSERT_TRUE(shell::handle_core_command("window", cmd, t.call));
        EXPECT_EQ(t.responder->value(), want) << cmd;
    }
    TestCall title("plugin:window|title", Json{{"label", "sync-view"}}, app);
    ASSERT_TRUE(shell::handle_core_command("window", "title", title.call));
    EXPECT_EQ(title.error(), "window `sync-view` not found");
    TestCall webviews("plugin:webview|get_all_webviews", Json::object(), app);
    ASSERT_TRUE(shell::handle_core_command("webview", "get_all_webviews", webviews.call));
    EXPECT_EQ(webviews.responder->value(), Json::array());
}

}  // namespace
