// End-to-end harness: each test gets its own X server (Xvfb on a free
// display), its own D-Bus session (the application is single-instance per
// session), a fresh HOME, and runs the real binary from a bundle laid out in
// a temporary folder. Every process it starts is ended by its id.
#pragma once

#include "shell/base/json.h"
#include "shell/process/child.h"
#include "support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qv::test::TempDir;

void write_file(const std::string& path, const std::string& content, int mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// The environment every child of a test gets: display, bus, HOME and the runtime folder.
struct Environment {
    std::vector<std::pair<std::string, std::string>> vars;
    void set(const std::string& k, const std::string& v);
    std::optional<std::string> get(const std::string& k) const;
};

// The source tree's path of a fixture.
std::string fixture(const std::string& rel);
// The built binary, and the test host (the application plus windows a test asks for).
std::string app_binary();
std::string test_host_binary();

// Xvfb, a session bus and a home folder. The X server, the bus, whatever the
// bus starts on demand (the keyring, dconf, the accessibility bus) and every
// program run here get that home, the XDG folders under it and a runtime
// folder of their own, never the caller's.
class Desktop {
public:
    Desktop();
    ~Desktop();
    const Environment& env() const { return env_; }
    const std::string& display() const { return display_; }
    const std::string& home() const { return home_.path(); }
    std::string dir(const std::string& rel) const { return root_ / rel; }
    // Runs a helper program in this desktop and gives its standard output.
    std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) const;
    // The same with variables set on top of the desktop's, and its exit status
    // in `status` (-1 when it did not end in time).
    std::string run(const std::vector<std::string>& argv, const Environment& extra, int* status,
                    std::chrono::milliseconds limit = 20s) const;
    // `import -window root` into `path`.
    void screenshot(const std::string& path) const;
    // xdotool with these arguments.
    std::string xdotool(const std::vector<std::string>& args) const;
    // What a screen reader sees of the application's pages.
    shell::Json a11y() const;
    // Screen positions of the window buttons ("Close", "Minimize", "Maximize"),
    // each with its window's title under "window".
    shell::Json window_buttons() const;
    // Presses a window button with the mouse, as a person would.
    bool press_window_button(const std::string& name) const;
    // The same, on the window with this title.
    bool press_window_button(const std::string& name, const std::string& window_title) const;
    // Buttons, table cells, list rows, labels and entries of every window of
    // the application (dialogs and pages): {"window", "role", "name", "x",
    // "y", "width", "height", ["text"], "showing", "sensitive"}.
    shell::Json controls() const;
    // Moves the pointer to a screen position and clicks the left button there.
    void click(int x, int y) const;
    // Starts a gnome-keyring-daemon (secrets only) on this desktop's bus, as a
    // login would: its login collection is created, unlocked and the default.
    // Returns once the collection answers on the bus; ended, by its id, before
    // the bus. Throws when it does not come up.
    void start_keyring();

private:
    TempDir root_;
    TempDir home_;
    std::string display_;
    Environment env_;
    shell::Child xvfb_;
    shell::Child dbus_;
    shell::Child keyring_;
};

// The application laid out as a bundle: Quorvale.app/Contents/MacOS/quorvale
// and Contents/Resources/resources/...
class Bundle {
public:
    // The application (or another build of it, such as the test host).
    explicit Bundle(const std::string& binary = app_binary());
    const std::string& exe() const { return exe_; }
    std::string resources() const { return resources_; }
    // Puts a file into Contents/Resources/resources/<rel>.
    void add_resource(const std::string& rel, const std::string& content) const;
    // The web app's server script from a fixture file (tests/fixtures/...).
    void set_server_script_from(const std::string& fixture_path) const;
    // The resources as the build prepared them (the real web app and MCP server).
    void add_built_resources() const;
    // Web process extensions in Contents/Frameworks/web-extensions/, where
    // the application looks first (the bridge's own among them, or the page
    // API is gone).
    void add_web_extensions(const std::vector<std::string>& modules) const;

private:
    TempDir root_;
    std::string exe_;
    std::string resources_;
};


// Installs `binary` as the application for this desktop's user, the way
// scripts/install-bundle does it for a person: the bundle under
// $XDG_DATA_HOME/quorvale/Quorvale.app with the build's resources, the desktop
// entry and the default handler of quorvale: links. Gives the installed
// executable's path (empty when the install failed).
std::string install_bundle(const Desktop& desktop, const std::string& binary = app_binary());

// The running application, with its standard error collected line by line.
class App {
public:
    App(const Desktop& desktop, const std::string& exe, Environment extra = {}, std::vector<std::string> args = {});
    ~App();
    App(const App&) = delete;

    int pid() const { return child_.pid(); }
    // Waits for a standard-error line containing `needle`; gives it.
    std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds limit = 20s);
    std::vector<std::string> lines() const;
    std::string stderr_text() const;
    // Waits for the process to end; gives its exit status (or -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
    void signal(int sig);
    // Polls the accessibility tree until `pred` holds for it.
    bool wait_for_a11y(const std::function<bool(const shell::Json&)>& pred, std::chrono::milliseconds limit = 20s,
                       shell::Json* last = nullptr);
    // The X window id of the toplevel with this title, once mapped.
    std::optional<std::string> wait_for_window(const std::string& title, std::chrono::milliseconds limit = 20s);

private:
    const Desktop& desktop_;
    shell::Child child_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::optional<int> status_;
};

// The text of every page document, joined by line feeds.
std::string page_text(const shell::Json& snapshot, const std::string& uri_prefix = "");
// The URI of the first document whose window title matches, or of the first document.
std::optional<std::string> first_uri(const shell::Json& snapshot);

// Processes that are alive (or zombies) with this pid; for checks that a child is gone.
bool process_exists(int pid);
bool process_is_zombie(int pid);
// Processes (not zombies) running this executable, by their ids.
std::vector<int> processes_running(const std::string& exe);
// The web processes (not zombies) that the process `pid` started, by their ids.
std::vector<int> web_processes_of(int pid);
// How many threads the process `pid` runs now (0 when it is gone).
size_t threads_of(int pid);
// Reads a pid a fixture wrote to `path`, waiting for the file to appear.
std::optional<int> wait_for_pid_file(const std::string& path, std::chrono::milliseconds limit = 20s);

}  // namespace e2e
