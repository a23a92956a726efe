#include "shell/window/gtk_window.h"

#include "shell/base/js_literal.h"

#include "shell/url/url.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <utility>

namespace shell {

namespace {

GdkRGBA parse_colour(const std::string& hex) {
    GdkRGBA c{0, 0, 0, 1};
    if (!gdk_rgba_parse(&c, hex.c_str())) c = GdkRGBA{0, 0, 0, 1};
    return c;
}

// Overlay title bar: the page fills the window and the window buttons float
// over it at the requested inset, on a transparent header bar.
constexpr const char* kOverlayCss =
    "headerbar.qv-overlay { background: transparent; background-image: none; border: none; box-shadow: none;"
    " min-height: 0; padding: 0; margin: 0; }"
    "headerbar.qv-overlay button.titlebutton { margin: 0 4px 0 0; color: rgba(255,255,255,0.85); }"
    // Without a compositor GTK draws a solid frame around client-side
    // decorations; the page is meant to reach the window's edges.
    "window.qv-window.solid-csd decoration { border: none; box-shadow: none; margin: 0; padding: 0; }"
    "window.qv-window.solid-csd { border: none; margin: 0; padding: 0; }"
    "window.qv-window .titlebar.qv-hidden-titlebar { border: none; box-shadow: none; min-height: 0; padding: 0; }";

void install_css_once() {
    static bool done = false;
    if (done) return;
    done = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kOverlayCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user) {
    auto* self = static_cast<GtkWindowImpl*>(user);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto& handler = self->settings().on_navigation;
    if (!handler) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(nav);
    const char* uri = webkit_uri_request_get_uri(req);
    auto parsed = url::Url::parse(uri ? uri : "");
    if (!parsed) return FALSE;  // nothing a handler could judge; WebKit refuses it itself
    if (!handler(*parsed)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

std::string webview_uri(const WebviewUrl& u) {
    if (u.kind == WebviewUrl::Kind::External) return u.value;
    std::string path = u.value;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return std::string(kPageScheme) + "://" + std::string(kPageHost) + "/" + path;
}

GtkWindowImpl::GtkWindowImpl(AppHandle app, WindowSettings settings)
    : app_(std::move(app)), settings_(std::move(settings)), title_(settings_.title) {}

GtkWindowImpl::~GtkWindowImpl() = default;

Result<void> GtkWindowImpl::create() {
    AppCore* core = app_.core();
    install_css_once();
    GtkWidget* win = gtk_application_window_new(core->gtk_app);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(win), "qv-window");
    window_ = win;
    GtkWindow* w = GTK_WINDOW(win);
    gtk_window_set_title(w, settings_.title.c_str());
    gtk_window_set_resizable(w, settings_.resizable);
    gtk_window_set_decorated(w, settings_.decorations);
    gtk_window_set_focus_on_map(w, settings_.focused);

    // The default window icon: 32 x 32 straight-alpha RGBA from the context.
    auto& icon = core->context.default_icon;
    if (icon.data()) {
        GBytes* bytes = g_bytes_new_static(icon.data(), icon.size());
        GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
        gtk_window_set_icon(w, pb);
        g_object_unref(pb);
        g_bytes_unref(bytes);
    }

    GdkRGBA bg = parse_colour(core->context.config.window_background);
    // The window's own background matches the page's, for the frames before WebKit paints.
    GtkCssProvider* bg_css = gtk_css_provider_new();
    {
        char* rule = g_strdup_printf("* { background-color: %s; background-image: none; }",
                                     core->context.config.window_background.c_str());
        gtk_css_provider_load_from_data(bg_css, rule, -1, nullptr);
        g_free(rule);
    }
    auto paint_bg = [bg_css](GtkWidget* wdg) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(wdg), GTK_STYLE_PROVIDER(bg_css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    };
    paint_bg(win);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context, "user-content-manager",
                                         ucm, nullptr));
    g_object_unref(ucm);
    // Painted before the first frame: the start shows no white flash.
    webkit_web_view_set_background_color(view_, &bg);
    WebKitSettings* ws = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(ws, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
    if (core->attach_view) core->attach_view(*this, view_);

    GtkWidget* content = GTK_WIDGET(view_);
    if (settings_.min_inner_size)
        gtk_widget_set_size_request(content, static_cast<int>(settings_.min_inner_size->width),
                                    static_cast<int>(settings_.min_inner_size->height));
    if (settings_.decorations && settings_.title_bar_style != TitleBarStyle::Visible) {
        // No system title bar: an empty title-bar widget keeps the client-side frame
        // (resize edges) while the page reaches the window's top edge.
        GtkWidget* empty = gtk_event_box_new();
        // Never shown: the window keeps its client-side frame without a title-bar row.
        gtk_widget_set_no_show_all(empty, TRUE);
        gtk_widget_set_size_request(empty, -1, 0);
        paint_bg(empty);
        gtk_style_context_add_class(gtk_widget_get_style_context(empty), "qv-hidden-titlebar");
        gtk_window_set_titlebar(w, empty);
        GtkWidget* overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(overlay), content);
        GtkWidget* bar = gtk_header_bar_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(bar), "qv-overlay");
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(bar), "close,minimize,maximize:");
        if (settings_.hidden_title || settings_.title_bar_style == TitleBarStyle::Overlay)
            gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
        gtk_widget_set_halign(bar, GTK_ALIGN_START);
        gtk_widget_set_valign(bar, GTK_ALIGN_START);
        if (settings_.traffic_light_position) {
            gtk_widget_set_margin_start(bar, static_cast<int>(settings_.traffic_light_position->x));
            gtk_widget_set_margin_top(bar, static_cast<int>(settings_.traffic_light_position->y));
        }
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
        gtk_container_add(GTK_CONTAINER(win), overlay);
        // The window buttons are shown when the main loop next runs, still
        // before the window's first frame (drawn at a lower priority): their
        // icons take some 10 ms to load, which would otherwise hold back what
        // follows the window's creation, such as the start of the local server.
        gtk_widget_set_no_show_all(bar, TRUE);
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer b) -> gboolean {
            gtk_widget_set_no_show_all(GTK_WIDGET(b), FALSE);
            gtk_widget_show_all(GTK_WIDGET(b));
            return G_SOURCE_REMOVE;
        }, g_object_ref(bar), g_object_unref);
    } else {
        gtk_container_add(GTK_CONTAINER(win), content);
    }
    if (settings_.inner_size)
        gtk_window_set_default_size(w, static_cast<int>(settings_.inner_size->width),
                                    static_cast<int>(settings_.inner_size->height));
    g_object_unref(bg_css);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect_swapped(view_, "load-changed", G_CALLBACK(+[](GtkWindowImpl* self, WebKitLoadEvent ev) {
                                 // Listeners belong to the document that registered them.
                                 if (ev == WEBKIT_LOAD_COMMITTED) {
                                     self->committed_ = true;
                                     const char* uri = webkit_web_view_get_uri(self->view_);
                                     self->keep_listeners_of(uri);
                                     if (self->kept_uri_ != (uri ? uri : "")) self->kept_scripts_.clear();
                                 }
                                 if (ev != WEBKIT_LOAD_FINISHED || self->start_loaded_) return;
                                 self->start_loaded_ = true;
                                 for (auto& s : std::exchange(self->pending_scripts_, {})) self->evaluate_now(s);
                             }),
                             this);
    g_signal_connect_swapped(view_, "web-process-terminated",
                             G_CALLBACK(+[](GtkWindowImpl* self, WebKitWebProcessTerminationReason reason) {
                                 self->on_web_process_ended(static_cast<int>(reason));
                             }),
                             this);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect_swapped(win, "configure-event", G_CALLBACK(+[](GtkWindowImpl* self, GdkEvent*) -> gboolean {
                                 self->emit_event(WindowEventKind::Resized);
                                 return FALSE;
                             }),
                             this);
    g_signal_connect_swapped(win, "focus-in-event", G_CALLBACK(+[](GtkWindowImpl* self, GdkEvent*) -> gboolean {
                                 self->emit_event(WindowEventKind::Focused);
                                 return FALSE;
                             }),
                             this);

    self_ref_ = shared_from_this();
    webkit_web_view_load_uri(view_, webview_uri(settings_.url).c_str());
    if (settings_.visible) {
        gtk_widget_show_all(win);
        if (settings_.focused) gtk_window_present(w);
    }
    return {};
}

namespace {
// Runs `fn` when the main loop next turns, also when called on the main thread.
void on_next_turn(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer f) -> gboolean {
        (*static_cast<std::function<void()>*>(f))();
        return G_SOURCE_REMOVE;
    }, new std::function<void()>(std::move(fn)), +[](gpointer f) { delete static_cast<std::function<void()>*>(f); });
}
}  // namespace

void GtkWindowImpl::evaluate_now(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkWindowImpl::on_web_process_ended(int reason) {
    // Ended on request (the shell's own or a test's): whoever asked decides.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || closed_ || !view_) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
    // The document is gone with its process: until a reload commits there is
    // nothing to run a script in, so scripts and navigations wait for the
    // reloaded page, and a script kept with the page runs in it again (kept
    // scripts that have not run yet are still among the pending ones).
    if (start_loaded_) pending_scripts_.insert(pending_scripts_.begin(), kept_scripts_.begin(), kept_scripts_.end());
    committed_ = false;
    start_loaded_ = false;
    if (!reloads_.reload_after_end(std::chrono::steady_clock::now())) {
        std::fprintf(stderr,
                     "[quorvale] the web process of window \"%s\" ended (%s) more than %d times within %lld seconds; "
                     "its page is not loaded again\n",
                     settings_.label.c_str(), why, ReloadBudget::kMaxReloads,
                     static_cast<long long>(ReloadBudget::kWindow.count()));
        return;
    }
    // A new web process shows the page the window had: for "main", the web
    // app again from the local server.
    std::fprintf(stderr, "[quorvale] the web process of window \"%s\" ended (%s); loading its page again\n",
                 settings_.label.c_str(), why);
    webkit_web_view_reload(view_);
}

void GtkWindowImpl::emit_event(WindowEventKind kind) {
    auto& h = app_.core()->window_event;
    if (!h) return;
    WindowEvent ev{kind, {}};
    h(*this, ev);
}

int GtkWindowImpl::on_delete(GtkWidget*, void*, GtkWindowImpl* self) {
    bool prevented = false;
    auto& h = self->app_.core()->window_event;
    if (h) {
        WindowEvent ev{WindowEventKind::CloseRequested, [&prevented] { prevented = true; }};
        h(*self, ev);
    }
    return prevented ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, GtkWindowImpl* self) {
    self->closed_ = true;
    self->emit_event(WindowEventKind::Destroyed);
    AppCore* core = self->app_.core();
    {
        std::lock_guard lk(core->windows_mu);
        auto it = core->windows.find(self->settings_.label);
        if (it != core->windows.end() && it->second.get() == self) core->windows.erase(it);
    }
    self->view_ = nullptr;
    self->window_ = nullptr;
    // Dropped last: `self` may be gone after this line.
    auto keep = std::move(self->self_ref_);
}

Result<void> GtkWindowImpl::eval(std::string script) {
    if (closed_) return err("window closed");
    auto self = shared_from_this();
    app_.run_on_main([self, script = std::move(script)] {
        if (self->closed_ || !self->view_) return;
        if (!self->start_loaded_) {
            self->pending_scripts_.push_back(std::move(script));
            return;
        }
        self->evaluate_now(script);
    });
    return {};
}

Result<void> GtkWindowImpl::eval_kept(std::string script) {
    if (closed_) return err("window closed");
    auto self = shared_from_this();
    app_.run_on_main([self, script = std::move(script)] {
        if (self->closed_ || !self->view_) return;
        const char* uri = webkit_web_view_get_uri(self->view_);
        std::string at = uri ? uri : "";
        if (at != self->kept_uri_) self->kept_scripts_.clear();
        self->kept_uri_ = std::move(at);
        // One page's own scripts, a handful at most; a caller that keeps
        // adding them replaces the oldest.
        if (self->kept_scripts_.size() >= 8) self->kept_scripts_.erase(self->kept_scripts_.begin());
        self->kept_scripts_.push_back(script);
        if (!self->start_loaded_) {
            self->pending_scripts_.push_back(std::move(script));
            return;
        }
        self->evaluate_now(script);
    });
    return {};
}

Result<void> GtkWindowImpl::navigate(std::string url) {
    if (closed_) return err("window closed");
    auto self = shared_from_this();
    app_.run_on_main([self, url = std::move(url)] {
        if (!self->closed_ && self->view_) self->replace_page(url, false);
    });
    return {};
}

void GtkWindowImpl::replace_page(const std::string& url, bool turned) {
    // A history entry exists once a page of the view has committed (also in
    // a web process that has ended since); a load would add one after it.
    const bool in_history =
        webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_)) != nullptr;
    if (!in_history && pending_scripts_.empty()) {
        // The first page is still on its way (the web process may not even
        // run yet): waiting for it would hold the navigation for as long. It
        // never committed, so a load in its place leaves no entry behind.
        // From the main loop, not from inside a handler of that page's load;
        // decided again then, since that page may have committed meanwhile.
        if (!turned) {
            auto self = shared_from_this();
            on_next_turn([self, url] {
                if (!self->closed_ && self->view_) self->replace_page(url, true);
            });
            return;
        }
        webkit_web_view_load_uri(view_, url.c_str());
        return;
    }
    std::string script = navigation_script(url);
    // No document to replace yet (a page reloading after its web process
    // ended), or scripts handed over before it that wait for it: after them.
    if (!committed_ || (!start_loaded_ && !pending_scripts_.empty())) {
        pending_scripts_.push_back(std::move(script));
        return;
    }
    // A committed document, loaded or still loading, is the one replaced.
    evaluate_now(script);
}

void GtkWindowImpl::add_page_listener(const std::string& event, int64_t handler, const std::string& page_url) {
    page_listeners_[event][handler] = page_url;
}

void GtkWindowImpl::keep_listeners_of(const char* uri) {
    const std::string committed = uri ? uri : "";
    for (auto it = page_listeners_.begin(); it != page_listeners_.end();) {
        std::erase_if(it->second, [&](const auto& entry) { return entry.second != committed; });
        it = it->second.empty() ? page_listeners_.erase(it) : std::next(it);
    }
}

void GtkWindowImpl::remove_page_listener(const std::string& event, int64_t handler) {
    auto it = page_listeners_.find(event);
    if (it == page_listeners_.end()) return;
    it->second.erase(handler);
    if (it->second.empty()) page_listeners_.erase(it);
}

bool GtkWindowImpl::has_page_listener(const std::string& event) const {
    return page_listeners_.find(event) != page_listeners_.end();
}

Result<void> GtkWindowImpl::set_title(std::string title) {
    if (closed_) return err("window closed");
    {
        std::lock_guard lk(title_mu_);
        title_ = title;
    }
    auto self = shared_from_this();
    app_.run_on_main([self, title = std::move(title)] {
        if (self->window_) gtk_window_set_title(GTK_WINDOW(self->window_), title.c_str());
    });
    return {};
}

Result<void> GtkWindowImpl::set_focus() {
    if (closed_) return err("window closed");
    auto self = shared_from_this();
    app_.run_on_main([self] {
        if (self->window_) gtk_window_present(GTK_WINDOW(self->window_));
    });
    return {};
}

Result<void> GtkWindowImpl::close() {
    if (closed_) return err("window closed");
    auto self = shared_from_this();
    app_.run_on_main([self] {
        if (self->window_) gtk_window_close(GTK_WINDOW(self->window_));
    });
    return {};
}

Result<std::string> GtkWindowImpl::title() const {
    if (closed_) return err("window closed");
    std::lock_guard lk(title_mu_);
    return title_;
}

Result<std::string> GtkWindowImpl::current_url() const {
    auto self = std::const_pointer_cast<GtkWindowImpl>(shared_from_this());
    return run_on_main_sync(app_, [self]() -> Result<std::string> {
        if (self->closed_ || !self->view_) return err("window closed");
        const char* u = webkit_web_view_get_uri(self->view_);
        return std::string(u ? u : "");
    });
}

Result<LogicalSize> GtkWindowImpl::inner_size() const {
    auto self = std::const_pointer_cast<GtkWindowImpl>(shared_from_this());
    return run_on_main_sync(app_, [self]() -> Result<LogicalSize> {
        if (self->closed_ || !self->view_) return err("window closed");
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(self->view_), &a);
        return LogicalSize{static_cast<double>(a.width), static_cast<double>(a.height)};
    });
}

Result<LogicalSize> GtkWindowImpl::min_inner_size() const {
    if (closed_) return err("window closed");
    return settings_.min_inner_size.value_or(LogicalSize{});
}

// ---- builder ----

WindowBuilder::WindowBuilder(AppHandle app, std::string label, WebviewUrl url) : app_(std::move(app)) {
    s_.label = std::move(label);
    s_.url = std::move(url);
}
WindowBuilder& WindowBuilder::title(std::string t) { return s_.title = std::move(t), *this; }
WindowBuilder& WindowBuilder::inner_size(double w, double h) { return s_.inner_size = LogicalSize{w, h}, *this; }
WindowBuilder& WindowBuilder::min_inner_size(double w, double h) { return s_.min_inner_size = LogicalSize{w, h}, *this; }
WindowBuilder& WindowBuilder::resizable(bool v) { return s_.resizable = v, *this; }
WindowBuilder& WindowBuilder::decorations(bool v) { return s_.decorations = v, *this; }
WindowBuilder& WindowBuilder::on_navigation(std::function<bool(const url::Url&)> f) {
    return s_.on_navigation = std::move(f), *this;
}
WindowBuilder& WindowBuilder::title_bar_style(TitleBarStyle s) { return s_.title_bar_style = s, *this; }
WindowBuilder& WindowBuilder::hidden_title(bool v) { return s_.hidden_title = v, *this; }
WindowBuilder& WindowBuilder::traffic_light_position(double x, double y) {
    return s_.traffic_light_position = LogicalPosition{x, y}, *this;
}

Result<WindowRef> WindowBuilder::build() {
    AppHandle app = app_;
    WindowSettings s = s_;
    return run_on_main_sync(app, [app, s = std::move(s)]() mutable -> Result<WindowRef> {
        AppCore* core = app.core();
        if (!core->gtk_app) return err("the event loop is not running");
        std::string label = s.label;
        auto impl = std::make_shared<GtkWindowImpl>(app, std::move(s));
        {
            std::lock_guard lk(core->windows_mu);
            if (core->windows.count(label)) return err("a window with label `" + label + "` already exists");
            core->windows.emplace(label, impl);
        }
        if (auto r = impl->create(); !r) {
            std::lock_guard lk(core->windows_mu);
            core->windows.erase(label);
            return err(r.error());
        }
        return WindowRef(impl);
    });
}

}  // namespace shell
