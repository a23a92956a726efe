// A page on 127.0.0.1 that runs page commands the test hands it, one step at
// a time, and the screen helpers the project and AI-app tests share. The
// fixture server (tests/fixtures/projects/driver/) is started by the test,
// not by the application, so closing a window never stops it.
#pragma once

#include "harness.h"

#include <optional>
#include <string>
#include <vector>

namespace e2e {

class PageDriver {
public:
    explicit PageDriver(const Desktop& desk);
    // The page's URL; give it to the application as QUORVALE_URL.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    Environment app_env() const;
    // Waits until the page has loaded and sees window.qvShell.
    bool wait_loaded(std::chrono::milliseconds limit = 40s) const;
    // Hands the page one command call; gives the step's id.
    int send(const std::string& cmd, const std::optional<shell::Json>& args = std::nullopt);
    // Hands the page a listener for `event` (the page's qvShell.listen); gives the step's id.
    int listen(const std::string& event);
    // The payloads the page's listeners reported for `event`, in order.
    std::vector<shell::Json> events(const std::string& event) const;
    // The page's report for step `id`: {"id", "ok", "value" | "error"}.
    std::optional<shell::Json> answer(int id, std::chrono::milliseconds limit = 30s) const;
    std::string reports() const;

private:
    std::vector<shell::Json> parsed_reports() const;
    TempDir dir_;
    shell::Child server_;
    int port_ = 0;
    int next_id_ = 1;
};

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};
// A toplevel's size and position as xwininfo reports them.
Geometry geometry(const Desktop& d, const std::string& window_id);

// The application's visible toplevel windows (X ids), found by their _NET_WM_PID.
std::vector<std::string> visible_windows_of(const Desktop& d, int pid);
// Visible toplevels titled exactly `title`.
std::vector<std::string> windows_titled(const Desktop& d, const std::string& title);
// Waits until no visible toplevel carries this title.
bool wait_for_no_window(const Desktop& d, const std::string& title, std::chrono::milliseconds limit = 20s);

// The first control of window `window` with this role and name that is on
// screen, waiting for it; then clicks its centre as a person would.
std::optional<shell::Json> wait_for_control(const Desktop& d, const std::string& window, const std::string& role,
                                            const std::string& name, std::chrono::milliseconds limit = 20s);
bool click_control(const Desktop& d, const shell::Json& control);

// Children of `pid` (zombies included) whose command name is `comm`.
std::vector<int> children_named(int pid, const std::string& comm);
// Processes whose command line contains `needle`.
std::vector<int> processes_with_arg(const std::string& needle);

}  // namespace e2e
