/*
 * Routes the shell's built-in page commands by area to their handlers, and implements the app,
 * resources and unsupported areas here. Each handler answers the Invoke itself and returns true,
 * or returns false without answering when the command is not one it knows; handle_core_command
 * passes that false back to its caller. App facts come from the application's configuration. Menu,
 * tray and image commands that appear on the known lists are rejected with one standard text.
 */
#include "shell/bridge/core_commands.h"

#include "shell/core/app_context.h"
#include "shell/bridge/core_areas.h"
#include "shell/bridge/args.h"
#include "shell/bridge/command.h"
#include "shell/bridge/core_path.h"

#include <algorithm>
#include <array>

namespace shell {

bool handle_core_command(std::string_view area, std::string_view command, Invoke& call) {
    if (area == "app") return core::handle_app(command, call);
    if (area == "event") return core::handle_event(command, call);
    if (area == "path") return path::handle_command(command, call);
    if (area == "window") return core::handle_window(command, call);
    if (area == "webview") return core::handle_webview(command, call);
    if (area == "resources") return core::handle_resources(command, call);
    // Only names on these three areas' known lists are rejected; any other name in them falls
    // through as unknown.
    if (area == "menu" || area == "tray" || area == "image") return core::handle_unsupported(area, command, call);
    // An area outside this chain is unknown, which gives the same false as an unknown command.
    return false;
}

namespace core {


// Area tray and command new give "plugin:tray|new is not supported by this shell".
std::string unsupported_text(std::string_view area, std::string_view command) {
    std::string s("plugin:");
    s.append(area).append("|").append(command).append(" is not supported by this shell");
    return s;
}

bool handle_app(std::string_view command, Invoke& call) {
    if (command == "name") {
        // Name, version and identifier are read from the app context's config at each call.
        reply(call, Json(call.app.context().config.product_name));
    } else if (command == "version") {
        reply(call, Json(call.app.context().config.version));
    } else if (command == "identifier") {
        reply(call, Json(call.app.context().config.identifier));
    } else if (command == "shell_version") {
        reply(call, Json(std::string(kShellVersion)));
    } else if (command == "bundle_type") {
        reply(call, Json("app"));
    } else if (command == "supports_multiple_windows") {
        reply(call, Json(true));
    } else if (command == "register_listener" || command == "remove_listener") {
        // Application-level events (reopen and the like) do not occur on this
        // desktop, so there is nothing to register.
        reply(call, Json(nullptr));
    } else {
        // Left unanswered here, so the caller can report the command as not found.
        return false;
    }
    return true;
}

bool handle_resources(std::string_view command, Invoke& call) {
    if (command != "close") return false;
    // Nothing in this shell hands out resources, so no id is valid.
    auto rid = args::integer(call, "rid");
    // The comma operator answers with the argument error and still returns true, because the
    // command itself was recognised.
    if (!rid) return reply(call, err(rid.error())), true;
    // Every integer is refused; rid 7, for example, rejects with "resource id 7 is invalid".
    reply(call, err("resource id " + std::to_string(*rid) + " is invalid"));
    return true;
}

bool handle_unsupported(std::string_view area, std::string_view command, Invoke& call) {
    static constexpr std::array<std::string_view, 22> kMenu = {
        "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
        "set_enabled", "set_icon", "set_text", "text"};
    static constexpr std::array<std::string_view, 12> kTray = {
        "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
    static constexpr std::array<std::string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba", "size"};
    auto known = [&](const auto& list) { return std::find(list.begin(), list.end(), command) != list.end(); };
    bool is_known = (area == "menu" && known(kMenu)) || (area == "tray" && known(kTray)) ||
                    (area == "image" && known(kImage));
    // An unlisted command gets no answer here, unlike a listed one, which is rejected below.
    if (!is_known) return false;
    reply(call, err(unsupported_text(area, command)));
    return true;
}

}  // namespace core
}  // namespace shell
