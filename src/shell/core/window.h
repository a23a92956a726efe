// A window with one web view. Window objects are shared; once the native window
// is gone every operation fails with "window closed". All members are safe to
// call from any thread: work is carried out on the main thread.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/result.h"
#include "shell/url/url.h"

#include <functional>
#include <optional>
#include <string>

namespace shell {

enum class TitleBarStyle { Visible, Transparent, Overlay };

// Where a window starts: an application page served from the embedded assets
// ("index.html"), or an outside URL.
struct WebviewUrl {
    enum class Kind { App, External } kind = Kind::App;
    std::string value;
    static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
    static WebviewUrl external(const url::Url& u) { return {Kind::External, u.href()}; }
};

struct LogicalSize {
    double width = 0, height = 0;
};
struct LogicalPosition {
    double x = 0, y = 0;
};

// Every setting of a window, as the builder collects it.
struct WindowSettings {
    std::string label;
    WebviewUrl url;
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focused = true;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    std::optional<LogicalPosition> traffic_light_position;
    // Called on the main thread before each navigation of the top frame with the
    // target URL; false cancels it. Must not block.
    std::function<bool(const url::Url&)> on_navigation;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual AppHandle app() const = 0;
    // Hands a script to the web view's main frame; fails only when it cannot be handed over.
    virtual Result<void> eval(std::string script) = 0;
    // The same, for a script that belongs to the page now shown (such as a
    // report written into it): when that page is loaded again because its
    // web process ended, the script runs again in it once it has loaded. A
    // navigation to another address drops it.
    virtual Result<void> eval_kept(std::string script) = 0;
    // Replaces the page shown by `url` (script navigation, so the page left does
    // not stay in the history); fails only when it cannot be handed over. A
    // window whose first page has not been committed yet has no document to
    // run the script in: it loads `url` in place of that page, at once.
    virtual Result<void> navigate(std::string url) = 0;
    virtual Result<void> set_title(std::string title) = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> close() = 0;  // as if the user closed it (a close request first)
    virtual Result<std::string> title() const = 0;
    virtual Result<std::string> current_url() const = 0;
    virtual Result<LogicalSize> inner_size() const = 0;
    virtual Result<LogicalSize> min_inner_size() const = 0;
    virtual const WindowSettings& settings() const = 0;
    // The native toplevel (GtkWindow*) for shell code; null once closed.
    virtual void* native() const = 0;
};

class WindowBuilder {
public:
    WindowBuilder(AppHandle app, std::string label, WebviewUrl url);
    WindowBuilder& title(std::string t);
    WindowBuilder& inner_size(double w, double h);
    WindowBuilder& min_inner_size(double w, double h);
    WindowBuilder& resizable(bool v);
    WindowBuilder& decorations(bool v);
    WindowBuilder& on_navigation(std::function<bool(const url::Url&)> f);
    WindowBuilder& title_bar_style(TitleBarStyle s);
    WindowBuilder& hidden_title(bool v);
    WindowBuilder& traffic_light_position(double x, double y);

    // Builds and shows the window on the main thread (from any thread).
    // A label in use fails with "a window with label `{}` already exists".
    Result<WindowRef> build();

private:
    AppHandle app_;
    WindowSettings s_;
};

}  // namespace shell
