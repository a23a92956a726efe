// The window and web-view areas' queries, plus the two actions the pages may
// take (start a window drag, toggle maximize, toggle the inspector). Every
// GTK call happens on the main thread, where the bridge calls us.
// Sizes and positions are physical pixels (logical GTK units times the scale
// factor), monitors as {name, size, position, workArea, scaleFactor}.
#include "shell/bridge/core_areas.h"
#include "shell/bridge/args.h"
#include "shell/bridge/command.h"
#include "shell/window/gtk_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cmath>

namespace shell::core {

namespace {


// The window the command is about: the one named by "label", else the caller's.
Result<std::shared_ptr<GtkWindowImpl>> target_window(const Invoke& call) {
    // A "label" of the wrong type is an error, while a missing label means the calling window.
    auto label = args::optional_string(call, "label");
    if (!label) return err(label.error());
    WindowRef w;
    if (*label) {
        w = call.app.get_window(**label);
        if (!w) return err("window `" + **label + "` not found");
    } else {
        w = call.window;
        if (!w) return err("the call came from no window");
    }
    // A window whose native widget is gone counts as closed, so the GTK calls after this always
    // get a live window.
    auto impl = std::static_pointer_cast<GtkWindowImpl>(w);
    if (!impl->native()) return err("window closed");
    return impl;
}

GtkWindow* gtk_of(const GtkWindowImpl& w) { return GTK_WINDOW(w.native()); }

// GTK's integer scale factor: logical units multiplied by it give physical pixels.
int scale_of(GtkWindow* w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w)); }

// Physical pixels are whole numbers.
int64_t px(double v) { return std::llround(v); }
// For example, a logical size of 800x600 at scale 2 is reported as {width: 1600, height: 1200}.
Json size_json(double w, double h) { return Json{{"width", px(w)}, {"height", px(h)}}; }
Json position_json(double x, double y) { return Json{{"x", px(x)}, {"y", px(y)}}; }

GdkWindowState window_state(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    // A window that is not realized has no GdkWindow and reports no state bits, so the state-based
    // is_* queries answer false for it.
    return g ? gdk_window_get_state(g) : GdkWindowState(0);
}

// The frame including the window manager's decorations, in logical units;
// the window's own geometry when it is not realized.
GdkRectangle frame_of(GtkWindow* w) {
    GdkRectangle r{0, 0, 0, 0};
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
        // Includes the window manager's frame, in root coordinates.
        gdk_window_get_frame_extents(g, &r);
    } else {
        gtk_window_get_position(w, &r.x, &r.y);
        gtk_window_get_size(w, &r.width, &r.height);
    }
    return r;
}

Json monitor_json(GdkMonitor* m) {
    // A null monitor becomes JSON null.
    if (!m) return nullptr;
    GdkRectangle geo, work;
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    // Geometry and work area are logical, and each is multiplied by the monitor's own scale. A
    // 1920x1080 monitor at logical x 1920 with scale 2 is reported with size 3840x2160 and x 3840.
    const int s = gdk_monitor_get_scale_factor(m);
    std::string name;
    // The name is the manufacturer and the model joined by a space, either one alone when the
    // other is missing, and null when both are.
    if (const char* maker = gdk_monitor_get_manufacturer(m)) name = maker;
    if (const char* model = gdk_monitor_get_model(m)) {
        if (!name.empty()) name += ' ';
        name += model;
    }
    return Json{
        {"name", name.empty() ? Json(nullptr) : Json(name)},
        {"size", size_json(geo.width * s, geo.height * s)},
        {"position", position_json(geo.x * s, geo.y * s)},
        {"workArea",
         {{"position", position_json(work.x * s, work.y * s)}, {"size", size_json(work.width * s, work.height * s)}}},
        {"scaleFactor", double(s)},
    };
}

// Without a window, the default display is used, so monitor queries still answer for a call that
// has no window.
GdkDisplay* display_of(GtkWindow* w) { return w ? gtk_widget_get_display(GTK_WIDGET(w)) : gdk_display_get_default(); }

// The pointer's position in logical root coordinates; false without a pointer.
bool pointer_position(GdkDisplay* d, int& x, int& y) {
    if (!d) return false;
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    // Root coordinates; the screen output is not needed.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return true;
}

// Works on a lowercased copy, so "Adwaita-Dark" and "Foo:DARK" both match. Names shorter than five
// characters never match.
bool ends_with_dark(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.size() >= 5 && (name.compare(name.size() - 5, 5, "-dark") == 0 || name.compare(name.size() - 5, 5, ":dark") == 0);
}

std::string theme_of(GtkWindow* w) {
    GtkSettings* s = gtk_widget_get_settings(GTK_WIDGET(w));
    if (!s) return "light";
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    // g_object_get returns a newly allocated copy of the theme name, which is why it is released
    // with g_free.
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    // The result is dark when the application prefers a dark theme or the theme's name marks it
    // dark. Otherwise it is light, as it is when there are no settings.
    bool dark = prefer_dark || (theme && ends_with_dark(theme));
    g_free(theme);
    return dark ? "dark" : "light";
}

// Commands answered from the window alone.
std::optional<Result<Json>> window_query(std::string_view command, GtkWindow* w) {
    // The scale and the state are read once, before the command is matched, and every branch
    // shares them.
    const double s = scale_of(w);
    const GdkWindowState st = window_state(w);
    if (command == "title") {
        const char* t = gtk_window_get_title(w);
        return Json(t ? t : "");
    }
    if (command == "scale_factor") return Json(s);
    if (command == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        return size_json(width * s, height * s);
    }
    if (command == "outer_size") {
        GdkRectangle r = frame_of(w);
        return size_json(r.width * s, r.height * s);
    }
    if (command == "inner_position") {
        int x = 0, y = 0;
        // The realized window's client-area origin in root coordinates. Before realization, GTK's
        // remembered position is used instead.
        if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w)))
            gdk_window_get_origin(g, &x, &y);
        else
            gtk_window_get_position(w, &x, &y);
        return position_json(x * s, y * s);
    }
    if (command == "outer_position") {
        GdkRectangle r = frame_of(w);
        return position_json(r.x * s, r.y * s);
    }
    if (command == "is_fullscreen") return Json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_minimized") return Json((st & GDK_WINDOW_STATE_ICONIFIED) != 0);
    // Asks GTK rather than reading the state bits, unlike the neighbouring is_* queries.
    if (command == "is_maximized") return Json(bool(gtk_window_is_maximized(w)));
    if (command == "is_always_on_top") return Json((st & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "is_focused") return Json(bool(gtk_window_is_active(w)));
    if (command == "is_decorated") return Json(bool(gtk_window_get_decorated(w)));
    if (command == "is_resizable") return Json(bool(gtk_window_get_resizable(w)));
    // GTK maximizes only resizable windows and offers no way to forbid minimizing.
    if (command == "is_maximizable") return Json(bool(gtk_window_get_resizable(w)));
    if (command == "is_minimizable") return Json(true);
    if (command == "is_closable") return Json(bool(gtk_window_get_deletable(w)));
    if (command == "is_visible") return Json(bool(gtk_widget_get_visible(GTK_WIDGET(w))));
    if (command == "is_enabled") return Json(bool(gtk_widget_get_sensitive(GTK_WIDGET(w))));
    if (command == "theme") return Json(theme_of(w));
    if (command == "current_monitor") {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
        // Null when the window is not realized.
        return g ? monitor_json(gdk_display_get_monitor_at_window(display_of(w), g)) : Json(nullptr);
    }
    if (command == "start_dragging") {
        int x = 0, y = 0;
        if (!pointer_position(display_of(w), x, y)) return Result<Json>(err("no pointer to drag with"));
        // The drag starts at the pointer's current root position, with the primary button and the
        // time of the current event.
        gtk_window_begin_move_drag(w, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
        return Json(nullptr);
    }
    if (command == "internal_toggle_maximize") {
        // A window that is not resizable is left as it is, but the call still gets a null reply.
        if (gtk_window_get_resizable(w)) {
            if (gtk_window_is_maximized(w))
                gtk_window_unmaximize(w);
            else
                gtk_window_maximize(w);
        }
        return Json(nullptr);
    }
    // Every name in is_window_query's list has a branch above, which is what lets handle_window
    // dereference this result.
    return std::nullopt;
}

bool is_window_query(std::string_view c) {
    static constexpr std::string_view kNames[] = {
        "title", "scale_factor", "inner_size", "outer_size", "inner_position", "outer_position", "is_fullscreen",
        "is_minimized", "is_maximized", "is_always_on_top", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "theme", "current_monitor",
        "start_dragging", "internal_toggle_maximize"};
    for (auto n : kNames)
        if (n == c) return true;
    return false;
}

Json all_monitors(GdkDisplay* d) {
    Json out = Json::array();
    // An empty array without a display. Otherwise the monitors are listed in the display's index
    // order.
    if (!d) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return out;
}

GtkWindow* caller_gtk(const Invoke& call) {
    // Used only to choose a display; null when the call has no window.
    if (!call.window) return nullptr;
    return static_cast<GtkWindow*>(call.window->native());
}

}  // namespace

bool handle_window(std::string_view command, Invoke& call) {
    // Queries about a single window need a target window, and the other commands here use the
    // caller's display or the application.
    if (is_window_query(command)) {
        auto w = target_window(call);
        if (!w) return reply(call, err(w.error())), true;
        reply(call, *window_query(command, gtk_of(**w)));
        return true;
    }
    if (command == "get_all_windows") {
        Json labels = Json::array();
        // The labels of all the application's windows.
        for (auto& w : call.app.windows()) labels.push_back(w->label());
        reply(call, labels);
    } else if (command == "primary_monitor") {
        GdkDisplay* d = display_of(caller_gtk(call));
        // Null when there is no display or it reports no primary monitor.
        reply(call, d ? monitor_json(gdk_display_get_primary_monitor(d)) : Json(nullptr));
    } else if (command == "available_monitors") {
        reply(call, all_monitors(display_of(caller_gtk(call))));
    } else if (command == "monitor_from_point") {
        auto x = args::number(call, "x");
        if (!x) return reply(call, err(x.error())), true;
        auto y = args::number(call, "y");
        if (!y) return reply(call, err(y.error())), true;
        // The point is physical; each monitor is compared in its own physical units.
        GdkDisplay* d = display_of(caller_gtk(call));
        Json found = nullptr;
        // The first monitor that contains the point wins. With no match, or no display, the reply
        // is null.
        for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(m, &g);
            const double s = gdk_monitor_get_scale_factor(m);
            // Half-open bounds. A monitor at logical x 1920, width 1920 and scale 2 covers
            // physical x from 3840 up to 7679, so x = 7680 does not fall on it.
            if (*x >= g.x * s && *x < (g.x + g.width) * s && *y >= g.y * s && *y < (g.y + g.height) * s) {
                found = monitor_json(m);
                break;
            }
        }
        reply(call, found);
    } else if (command == "cursor_position") {
        GdkDisplay* d = display_of(caller_gtk(call));
        int x = 0, y = 0;
        // Without a pointer, the command still counts as handled and gets an error reply.
        if (!pointer_position(d, x, y)) return reply(call, err("no pointer")), true;
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        // Root coordinates are scaled by the monitor under the pointer, or by 1 when there is
        // none. Logical (100, 50) on a scale-2 monitor gives (200, 100).
        const double s = m ? gdk_monitor_get_scale_factor(m) : 1;
        reply(call, position_json(x * s, y * s));
    } else if (command == "activity_name" || command == "scene_identifier") {
        // Mobile-platform notions; no desktop window has one.
        reply(call, Json(nullptr));
    } else {
        return false;
    }
    return true;
}

bool handle_webview(std::string_view command, Invoke& call) {
    if (command == "get_all_webviews") {
        // One web view per window, labelled like it.
        Json out = Json::array();
        // Each window is listed with its label as both the view's label and the window's label.
        for (auto& w : call.app.windows()) out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
        reply(call, out);
        return true;
    }
    // Other commands return false with no reply.
    if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools")
        return false;
    auto w = target_window(call);
    if (!w) return reply(call, err(w.error())), true;
    WebKitWebView* view = (*w)->web_view();
    // A window without a web view is reported as closed.
    if (!view) return reply(call, err("window closed")), true;
    GtkWidget* widget = GTK_WIDGET(view);
    // The scale is the web view's own, not the window's.
    const double s = gtk_widget_get_scale_factor(widget);
    if (command == "webview_position") {
        int x = 0, y = 0;
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        // The view's offset inside its toplevel, which stays 0,0 when the view is the toplevel or
        // has none.
        if (top && top != widget) gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
        reply(call, position_json(x * s, y * s));
    } else if (command == "webview_size") {
        reply(call, size_json(gtk_widget_get_allocated_width(widget) * s, gtk_widget_get_allocated_height(widget) * s));
    } else {
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        // Developer extras are switched on before the toggle and remain on afterwards.
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        // An inspector that currently has a web view is open, so it is closed; otherwise it is
        // shown.
        if (webkit_web_inspector_get_web_view(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        reply(call, Json(nullptr));
    }
    return true;
}

}  // namespace shell::core
