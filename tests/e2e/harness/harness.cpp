/*
 * Gives end-to-end tests a private X display and session bus (Desktop), an application bundle laid
 * out on disk (Bundle), and a running application whose standard error is collected line by line
 * (App). Desktop's constructor starts Xvfb and then dbus-daemon, passing each the environment
 * built so far, so the bus learns the display. Children started through Desktop::run,
 * start_keyring or App receive that environment too. App reads standard error on its own thread
 * into a line list guarded by a mutex and condition variable, which wait_for_line, wait_exit and
 * the destructor consume. Free helpers scan /proc for processes, their children, their state and
 * their thread counts.
 */
#include "harness.h"

#include "shell/process/line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace e2e {

namespace {

// The application reads these; a test sets them explicitly when it means to.
[[maybe_unused]] const bool g_clean_env = [] {
    // Runs once, at static initialization of this file, so a value from the caller's shell cannot
    // reach the application or the children; the bool itself is never read.
    for (const char* v : {"QUORVALE_URL", "QUORVALE_SIDECAR_PORT", "QUORVALE_NODE_PATH", "DBUS_SESSION_BUS_ADDRESS",
                          "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"})
        ::unsetenv(v);
    return true;
}();

// Reads until end of file or a real error, retrying reads interrupted by a signal. It blocks until
// every writer of the pipe has closed it, so in Desktop::run only the watchdog's kill bounds it.
std::string read_all(shell::Fd fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads one byte at a time so nothing past the newline is consumed. The deadline is checked only
// between reads, so a blocking read is not cut short. On timeout, end of file or error it returns
// what it has, which may be empty or a partial line.
std::string first_line_of(shell::Fd& fd, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        char c;
        ssize_t n = ::read(fd.get(), &c, 1);
        if (n == 1) {
            if (c == '\n') return out;
            out.push_back(c);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return out;
}

}  // namespace

// Creates missing parent folders, truncates an existing file and applies the mode after writing.
// Failures of the stream or of chmod are not reported.
void write_file(const std::string& path, const std::string& content, int mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    f.close();
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened yields an empty string, which process_is_zombie and
// wait_for_pid_file treat as not ready or not present.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps insertion order and one entry per key: setting a key that is already present replaces its
// value in place.
void Environment::set(const std::string& k, const std::string& v) {
    for (auto& kv : vars)
        if (kv.first == k) {
            kv.second = v;
            return;
        }
    vars.emplace_back(k, v);
}

// Distinguishes an absent key (nullopt) from a key set to an empty string.
std::optional<std::string> Environment::get(const std::string& k) const {
    for (auto& kv : vars)
        if (kv.first == k) return kv.second;
    return std::nullopt;
}

Desktop::Desktop() : root_("qv-desktop"), home_("qv-home") {
    // The test's own home and runtime folders, for every process of this
    // desktop: the X server, the bus and whatever the bus starts on demand
    // (gnome-keyring-daemon, dconf, the accessibility bus) inherit them, so
    // none of them reads or writes the folders of whoever runs the tests.
    std::string run = root_ / "run";
    // Mode 0700 because programs using XDG_RUNTIME_DIR expect it to be private to the user.
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    env_.set("HOME", home_.path());
    env_.set("XDG_RUNTIME_DIR", run);
    env_.set("XDG_CONFIG_HOME", home_.path() + "/.config");
    env_.set("XDG_DATA_HOME", home_.path() + "/.local/share");
    env_.set("XDG_CACHE_HOME", home_.path() + "/.cache");
    env_.set("XDG_STATE_HOME", home_.path() + "/.local/state");
    // The system's folders only, so that handlers and desktop entries come
    // from the test's home and the system, never from the caller's session.
    env_.set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    env_.set("XDG_CONFIG_DIRS", "/etc/xdg");
    env_.set("XDG_CURRENT_DESKTOP", "");

    shell::Command x;
    x.program = "/usr/bin/Xvfb";
    // -displayfd 1 makes Xvfb choose a free display and write its number and a newline to fd 1,
    // which is piped here. -noreset stops the server from resetting when its last client leaves.
    x.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    x.out = shell::Stdio::Piped;
    x.err = shell::Stdio::Null;
    x.env = env_.vars;
    auto xv = shell::spawn_process(x);
    if (!xv) throw std::runtime_error("Xvfb: " + xv.error());
    xvfb_ = std::move(*xv);
    auto xout = xvfb_.take_stdout();
    // Waits up to 15 s for that line; for example "99" becomes the display ":99".
    std::string num = first_line_of(*xout, 15s);
    if (num.empty()) throw std::runtime_error("Xvfb gave no display number");
    display_ = ":" + num;

    // Set before dbus-daemon starts, so the bus and anything it activates know the display.
    env_.set("DISPLAY", display_);

    shell::Command d;
    d.program = "/usr/bin/dbus-daemon";
    // --print-address=1 writes the bus address as one line to stdout. --nofork keeps the daemon as
    // the spawned child, so the destructor's kill and wait reach it.
    d.args = {"--session", "--nofork", "--print-address=1"};
    d.out = shell::Stdio::Piped;
    d.err = shell::Stdio::Null;
    d.env = env_.vars;
    auto db = shell::spawn_process(d);
    if (!db) throw std::runtime_error("dbus-daemon: " + db.error());
    dbus_ = std::move(*db);
    auto dout = dbus_.take_stdout();
    std::string address = first_line_of(*dout, 15s);
    if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");

    env_.set("DBUS_SESSION_BUS_ADDRESS", address);
    // The display is X, and the remaining variables push WebKit and GL onto software paths under
    // Xvfb. GTK_A11Y=atspi exposes the application to the snapshot helper.
    env_.set("GDK_BACKEND", "x11");
    env_.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    env_.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    env_.set("LIBGL_ALWAYS_SOFTWARE", "1");
    env_.set("GTK_A11Y", "atspi");
}

// Stops children in reverse order of start. The keyring is stopped only while not reaped, which is
// also how start_keyring tells whether it is running.
Desktop::~Desktop() {
    if (!keyring_.reaped()) {
        (void)keyring_.kill();
        (void)keyring_.wait();
    }
    (void)dbus_.kill();
    (void)dbus_.wait();
    (void)xvfb_.kill();
    (void)xvfb_.wait();
}

std::string Desktop::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
    return run(argv, Environment{}, nullptr, limit);
}

// status starts at -1 and stays there when spawning fails or the child does not exit normally.
// Extra variables are appended after env_ without replacing anything, unlike App, which overrides
// matching keys.
std::string Desktop::run(const std::vector<std::string>& argv, const Environment& extra, int* status,
                         std::chrono::milliseconds limit) const {
    if (status) *status = -1;
    shell::Command c;
    c.program = argv.at(0);
    c.args.assign(argv.begin() + 1, argv.end());
    c.env = env_.vars;
    for (auto& kv : extra.vars) c.env.push_back(kv);
    c.out = shell::Stdio::Piped;
    c.err = shell::Stdio::Null;
    auto ch = shell::spawn_process(c);
    if (!ch) return {};
    auto out = ch->take_stdout();
    int pid = ch->pid();
    std::atomic<bool> done{false};
    // Polls every 10 ms until the child is done or the deadline passes, then sends SIGKILL. The
    // kill closes the child's end of the pipe so read_all can return.
    std::thread watchdog([&] {
        auto deadline = Clock::now() + limit;
        while (!done && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!done) ::kill(pid, SIGKILL);
    });
    std::string text = read_all(std::move(*out));
    auto st = ch->wait();
    // Setting done lets the watchdog loop end within about 10 ms, so join does not wait out the
    // limit.
    bool in_time = !done.exchange(true);
    watchdog.join();
    // A child killed by the watchdog is not WIFEXITED, so status reports -1 for it.
    if (status && st && in_time) *status = WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    return text;
}

// ImageMagick's import captures the whole root window, which is the full 1920x1080 screen.
void Desktop::screenshot(const std::string& path) const { run({"/usr/bin/import", "-window", "root", path}); }

std::string Desktop::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Runs the Python helper from the source tree, which prints JSON. Parsing with exceptions off
// marks bad or empty output as discarded, including output from a helper killed at 15 s. That case
// becomes an empty array, so callers can always iterate.
shell::Json Desktop::a11y() const {
    std::string out = run({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e/harness/a11y_snapshot.py"}, 15s);
    auto j = shell::Json::parse(out, nullptr, false);
    return j.is_discarded() ? shell::Json::array() : j;
}

// Each entry is read by press_window_button through its name, window, x, y, width and height
// fields.
shell::Json Desktop::window_buttons() const {
    std::string out = run({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e/harness/a11y_snapshot.py",
                           "--buttons"},
                          15s);
    auto j = shell::Json::parse(out, nullptr, false);
    return j.is_discarded() ? shell::Json::array() : j;
}

// Clicks the centre of the first button whose name matches. For example, x 100 and width 31 give
// 100 + 15 = 115 by integer division.
bool Desktop::press_window_button(const std::string& name) const {
    for (auto& b : window_buttons()) {
        if (b.value("name", "") != name) continue;
        click(b["x"].get<int>() + b["width"].get<int>() / 2, b["y"].get<int>() + b["height"].get<int>() / 2);
        return true;
    }
    return false;
}

// Both the button name and the window title must match exactly.
bool Desktop::press_window_button(const std::string& name, const std::string& window_title) const {
    for (auto& b : window_buttons()) {
        if (b.value("name", "") != name || b.value("window", "") != window_title) continue;
        click(b["x"].get<int>() + b["width"].get<int>() / 2, b["y"].get<int>() + b["height"].get<int>() / 2);
        return true;
    }
    return false;
}

shell::Json Desktop::controls() const {
    std::string out = run({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e/harness/a11y_snapshot.py",
                           "--controls"},
                          20s);
    auto j = shell::Json::parse(out, nullptr, false);
    return j.is_discarded() ? shell::Json::array() : j;
}

// --sync waits until the pointer has actually moved, so the following click lands at x, y.
void Desktop::click(int x, int y) const {
    xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdotool({"click", "1"});
}

void Desktop::start_keyring() {
    if (!keyring_.reaped()) return;
    // --unlock reads the login password from standard input up to its end;
    // with a fresh home it creates the login collection with that password.
    // The shell execs the daemon, so the child's id is the daemon's.
    const std::string password = root_ / "keyring-password";
    // Mode 0600 keeps the password file private inside the desktop's root folder.
    write_file(password, "test-only-password", 0600);
    shell::Command k;
    k.program = "/bin/sh";
    // The path is passed as $1, with "sh" as $0, so it never becomes part of the script text and
    // needs no quoting.
    k.args = {"-c", "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < \"$1\"", "sh",
              password};
    k.env = env_.vars;
    k.out = shell::Stdio::Null;
    k.err = shell::Stdio::Null;
    auto d = shell::spawn_process(k);
    if (!d) throw std::runtime_error("gnome-keyring-daemon: " + d.error());
    keyring_ = std::move(*d);
    // Ready when the default alias names the login collection and it is
    // unlocked. The daemon's name is asked of the bus first: a call to the
    // name while nobody owns it would make the bus start a daemon of its own.
    auto deadline = Clock::now() + 15s;
    for (;;) {
        std::string owned = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                 "string:org.freedesktop.secrets"},
                                5s);
        // The reply is matched as printed text rather than parsed.
        if (owned.find("boolean true") == std::string::npos) {
            // A wait result that holds a status means the daemon has already ended, so the loop
            // fails at once instead of running to the deadline.
            if (auto r = keyring_.try_wait(); r && *r) throw std::runtime_error("gnome-keyring-daemon ended at start");
            if (Clock::now() >= deadline) throw std::runtime_error("gnome-keyring-daemon did not come up");
            std::this_thread::sleep_for(50ms);
            continue;
        }
        std::string alias = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                 "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                 "string:default"},
                                5s);
        std::string locked = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                  "/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get",
                                  "string:org.freedesktop.Secret.Collection", "string:Locked"},
                                 5s);
        // Both checks use the printed dbus-send reply: the default alias must point at the login
        // collection, and its Locked property must be false.
        if (alias.find("/org/freedesktop/secrets/collection/login") != std::string::npos &&
            locked.find("boolean false") != std::string::npos)
            return;
        if (auto r = keyring_.try_wait(); r && *r) throw std::runtime_error("gnome-keyring-daemon ended at start");
        if (Clock::now() >= deadline) throw std::runtime_error("gnome-keyring-daemon's login collection did not come up");
        std::this_thread::sleep_for(50ms);
    }
}

// Lays out Quorvale.app/Contents with the executable at MacOS/quorvale and resources under
// Resources/resources. The copy overwrites an existing file, and chmod 0755 makes it runnable
// whatever the source's mode.
Bundle::Bundle(const std::string& binary) : root_("qv-bundle") {
    std::string contents = root_ / "Quorvale.app/Contents";
    fs::create_directories(contents + "/MacOS");
    resources_ = contents + "/Resources/resources";
    fs::create_directories(resources_);
    exe_ = contents + "/MacOS/quorvale";
    fs::copy_file(binary, exe_, fs::copy_options::overwrite_existing);
    ::chmod(exe_.c_str(), 0755);
}

// rel is relative to the resources folder; for example "web/server.js" lands in
// Resources/resources/web, and write_file creates the folder.
void Bundle::add_resource(const std::string& rel, const std::string& content) const {
    write_file(resources_ + "/" + rel, content);
}

void Bundle::set_server_script_from(const std::string& fixture_path) const {
    add_resource("web/server.js", read_file(fixture_path));
}

// Copies the build's resources tree recursively and keeps symbolic links as links. The error_code
// overload means a missing .stamp is not an error.
void Bundle::add_built_resources() const {
    fs::copy(std::string(QV_BINARY_DIR) + "/resources", resources_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    std::error_code ec;
    fs::remove(resources_ + "/.stamp", ec);
}

void Bundle::add_web_extensions(const std::vector<std::string>& modules) const {
    // The executable's parent is MacOS and that folder's parent is Contents, so modules go to
    // Contents/Frameworks/web-extensions under their own file names.
    const std::string dir = fs::path(exe_).parent_path().parent_path() / "Frameworks/web-extensions";
    fs::create_directories(dir);
    for (const auto& m : modules)
        fs::copy_file(m, dir + "/" + fs::path(m).filename().string(), fs::copy_options::overwrite_existing);
}

std::string fixture(const std::string& rel) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel; }
std::string app_binary() { return QV_APP_BINARY; }
std::string test_host_binary() { return QV_TEST_HOST_BINARY; }

// Runs the install script under the desktop's environment with a 60 s limit. It returns the output
// without trailing newlines, but only when the exit status is 0, and an empty string otherwise.
std::string install_bundle(const Desktop& desktop, const std::string& binary) {
    int status = -1;
    std::string out = desktop.run({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/install-bundle", "--exe", binary,
                                   QV_BINARY_DIR},
                                  Environment{}, &status, 60s);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : std::string();
}

App::App(const Desktop& desktop, const std::string& exe, Environment extra, std::vector<std::string> args)
    : desktop_(desktop) {
    shell::Command c;
    c.program = exe;
    c.args = std::move(args);
    c.env = desktop.env().vars;
    // An extra variable replaces the value of every entry with the same key, and is appended only
    // when no entry has that key.
    for (auto& kv : extra.vars) {
        bool found = false;
        for (auto& e : c.env)
            if (e.first == kv.first) e.second = kv.second, found = true;
        if (!found) c.env.push_back(kv);
    }
    // Standard output is discarded; standard error is piped to the reader thread below.
    c.err = shell::Stdio::Piped;
    c.out = shell::Stdio::Null;
    auto ch = shell::spawn_process(c);
    if (!ch) throw std::runtime_error("cannot start the application: " + ch.error());
    child_ = std::move(*ch);
    auto err = child_.take_stderr();
    // Splits the stream into lines and notifies waiters once per line. The lock is held only while
    // appending, never during read. At end of file an unterminated last piece is kept, and eof_ is
    // set.
    reader_ = std::thread([this, fd = std::move(*err)]() mutable {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::lock_guard lk(mu_);
                lines_.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard lk(mu_);
        if (!buf.empty()) lines_.push_back(buf);
        eof_ = true;
        cv_.notify_all();
    });
}

// Killing and reaping the child first lets the reader reach end of file, so the join can finish. A
// process that inherited the pipe can still delay the join. On test failure the captured standard
// error is printed.
App::~App() {
    if (!child_.reaped()) {
        (void)child_.kill();
        (void)child_.wait();
    }
    if (reader_.joinable()) reader_.join();
    if (::testing::Test::HasFailure()) {
        std::lock_guard lk(mu_);
        std::fprintf(stderr, "---- application's standard error ----\n");
        for (auto& l : lines_) std::fprintf(stderr, "%s\n", l.c_str());
        std::fprintf(stderr, "---- end ----\n");
    }
}

// seen starts at 0 on every call, so a line that matched an earlier call matches again. Any line
// containing needle as a substring counts. After end of file, or on timeout, the lines collected
// so far are scanned once more before nullopt is returned.
std::optional<std::string> App::wait_for_line(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    size_t seen = 0;
    auto deadline = Clock::now() + limit;
    for (;;) {
        for (; seen < lines_.size(); ++seen)
            if (lines_[seen].find(needle) != std::string::npos) return lines_[seen];
        if (eof_) return std::nullopt;
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            for (; seen < lines_.size(); ++seen)
                if (lines_[seen].find(needle) != std::string::npos) return lines_[seen];
            return std::nullopt;
        }
    }
}

std::vector<std::string> App::lines() const {
    std::lock_guard lk(mu_);
    return lines_;
}

// Every line gets a trailing newline, including the last.
std::string App::stderr_text() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
}

// Later calls return the cached status. A failed try_wait gives nullopt at once. A normal exit
// gives its code, and a signal gives the negative signal number; for example SIGKILL gives -9.
std::optional<int> App::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto r = child_.try_wait();
        if (!r) return std::nullopt;
        if (*r) {
            int st = **r;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            // Its last lines may still be in the pipe (or held by a child that inherited it).
            std::unique_lock lk(mu_);
            // Waits up to 2 s for the reader to see end of file, so lines() afterwards includes
            // the final output.
            cv_.wait_for(lk, 2s, [this] { return eof_; });
            return status_;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void App::signal(int sig) { ::kill(child_.pid(), sig); }

// Takes at least one snapshot even with a zero limit. last receives the final snapshot for
// diagnostics. A snapshot itself can take up to 15 s, so the wait can overshoot limit by that
// much.
bool App::wait_for_a11y(const std::function<bool(const shell::Json&)>& pred, std::chrono::milliseconds limit,
                        shell::Json* last) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        shell::Json snap = desktop_.a11y();
        if (last) *last = snap;
        if (pred(snap)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
}

std::optional<std::string> App::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The title is anchored at both ends, so only windows whose whole name matches are found.
        // The first window id printed is returned.
        std::string out = desktop_.xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
        std::istringstream is(out);
        std::string id;
        if (is >> id) return id;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// An empty prefix takes every document. rfind with position 0 is a starts-with test. Each text
// entry becomes one line.
std::string page_text(const shell::Json& snapshot, const std::string& uri_prefix) {
    std::string out;
    for (auto& doc : snapshot) {
        std::string uri = doc.value("uri", "");
        if (!uri_prefix.empty() && uri.rfind(uri_prefix, 0) != 0) continue;
        for (auto& t : doc["text"]) out += t.get<std::string>() + "\n";
    }
    return out;
}

// Returns the first document's uri, or an empty string if it has none; an empty snapshot gives
// nullopt.
std::optional<std::string> first_uri(const shell::Json& snapshot) {
    for (auto& doc : snapshot) return doc.value("uri", "");
    return std::nullopt;
}

// Signal 0 checks for existence without sending anything, and EPERM means the process exists but
// belongs to another user. Zombies count as existing. The pid > 0 guard avoids kill's
// process-group meanings for 0 and negative ids.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// /proc/pid/stat reads "pid (comm) state ...". comm may contain ')' and spaces, so the last ')' is
// used, and the state is two characters after it. A vanished process gives an empty read and
// false.
bool process_is_zombie(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
}

// Reads the file only once it ends in a newline, so a half-written file is not used. atoi takes
// the leading number; for example "4321\n" gives 4321.
std::optional<int> wait_for_pid_file(const std::string& path, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        std::string s = read_file(path);
        if (!s.empty() && s.back() == '\n') return std::atoi(s.c_str());
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Non-numeric /proc entries give 0 from atoi and are skipped. readlink does not null-terminate, so
// its length is used. Links that cannot be read, such as those of other users' processes, are
// skipped, and zombies are excluded.
std::vector<int> processes_running(const std::string& exe) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == exe && !process_is_zombie(pid)) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// Only direct children of pid are returned, and zombies are excluded.
std::vector<int> web_processes_of(int pid) {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (std::atoi(e->d_name) <= 0) continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        char state = stat[close + 2];
        // The parent id is the field after the state, which begins four characters past the last
        // ')'.
        int ppid = std::atoi(stat.c_str() + close + 4);
        // The kernel truncates comm to 15 characters, which is why the name is compared in this
        // shortened form.
        if (ppid == pid && state != 'Z' && stat.substr(open + 1, close - open - 1) == "WebKitWebProces")
            out.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}

// Skips names beginning with '.', so "." and ".." are not counted. A process that no longer exists
// gives 0.
size_t threads_of(int pid) {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

}  // namespace e2e
