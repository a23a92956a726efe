// The GTK form of a window: a GtkApplicationWindow holding one WebKitWebView.
// Native members are touched on the main thread only; the public Window
// members may be called from any thread.
#pragma once

#include "shell/core/app_core.h"
#include "shell/core/window.h"
#include "shell/window/reload_budget.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace shell {

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(AppHandle app, WindowSettings settings);
    ~GtkWindowImpl() override;

    const std::string& label() const override { return settings_.label; }
    AppHandle app() const override { return app_; }
    Result<void> eval(std::string script) override;
    Result<void> eval_kept(std::string script) override;
    Result<void> navigate(std::string url) override;
    Result<void> set_title(std::string title) override;
    Result<void> set_focus() override;
    Result<void> close() override;
    Result<std::string> title() const override;
    Result<std::string> current_url() const override;
    Result<LogicalSize> inner_size() const override;
    Result<LogicalSize> min_inner_size() const override;
    const WindowSettings& settings() const override { return settings_; }
    void* native() const override { return closed_ ? nullptr : window_; }

    // Main thread only.
    WebKitWebView* web_view() const { return view_; }
    bool closed() const { return closed_; }
    // Page listeners admitted by the bridge, each with the address of the
    // document that registered it. A document committed at another address
    // starts with none; one at the same address (a page back from the
    // back-forward cache registers its listeners again, and that may reach
    // the shell before the commit does) keeps them.
    void add_page_listener(const std::string& event, int64_t handler, const std::string& page_url);
    void remove_page_listener(const std::string& event, int64_t handler);
    bool has_page_listener(const std::string& event) const;
    // Creates the native window and loads the start URL.
    Result<void> create();

private:
    static int on_delete(GtkWidget*, void*, GtkWindowImpl* self);
    static void on_destroy(GtkWidget*, GtkWindowImpl* self);
    void emit_event(WindowEventKind kind);
    // Hands `script` to the web view's current document now.
    void evaluate_now(const std::string& script);
    // At a commit: forgets the listeners of documents at other addresses.
    void keep_listeners_of(const char* uri);
    // The web view's web process ended other than by our own request: load
    // the page again, unless the reload budget says it has ended too often.
    void on_web_process_ended(int reason);
    // Sends the view to `url` so that the page shown does not stay in the
    // history; `turned` once the main loop has turned since the request.
    void replace_page(const std::string& url, bool turned);

    AppHandle app_;
    WindowSettings settings_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> closed_{false};
    // Scripts handed over before the page finished loading (the start page,
    // or the page reloaded after its web process ended): run then, in order,
    // since WebKit would run them in the blank document it replaces.
    bool start_loaded_ = false;
    // A document of the view's current web process has been committed: there
    // is a document to run a script in. False again once the process ends.
    bool committed_ = false;
    std::vector<std::string> pending_scripts_;
    // Scripts that belong to the page shown (eval_kept), run again in it when
    // it is loaded again after its web process ended; dropped at the commit
    // of another address. `kept_uri_` is the address they belong to.
    std::vector<std::string> kept_scripts_;
    std::string kept_uri_;
    std::map<std::string, std::map<int64_t, std::string>, std::less<>> page_listeners_;
    mutable std::mutex title_mu_;
    std::string title_;
    ReloadBudget reloads_;
    // Keeps the object alive while the native window exists.
    std::shared_ptr<GtkWindowImpl> self_ref_;
};

// The URI a WebviewUrl stands for ("qvapp://localhost/index.html" for app pages).
std::string webview_uri(const WebviewUrl& url);

}  // namespace shell
