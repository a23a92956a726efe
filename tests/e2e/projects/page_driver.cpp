/*
 * Drives a page through a Node driver server started in the test's desktop, talking only through
 * files in a private folder. Steps are appended to steps.jsonl, each with a fresh id, and the
 * server appends reports, answers and events, to reports.jsonl, which the waiting methods re-read
 * and poll. The constructor must have read the server's port before app_env builds the URL the
 * application loads. The file also holds X helpers built on xwininfo, xdotool and the
 * accessibility controls, and process lookups that scan /proc.
 */
#include "page_driver.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace e2e {

PageDriver::PageDriver(const Desktop& desk) : dir_("qv-driver") {
    shell::Command c;
    c.program = "/usr/bin/node";
    c.args = {fixture("projects/driver/server.js")};
    c.env = desk.env().vars;
    c.env.push_back({"QV_REPORT_FILE", dir_ / "reports.jsonl"});
    c.env.push_back({"QV_STEPS_FILE", dir_ / "steps.jsonl"});
    c.env.push_back({"QV_PORT_FILE", dir_ / "port"});
    c.out = shell::Stdio::Null;
    auto ch = shell::spawn_process(c);
    if (!ch) throw std::runtime_error("driver server: " + ch.error());
    server_ = std::move(*ch);
    // The port file holds a single integer, so the pid-file reader serves; a timeout becomes 0 and
    // so the throw below.
    port_ = wait_for_pid_file(dir_ / "port", 20s).value_or(0);
    if (port_ <= 0) throw std::runtime_error("the driver server gave no port");
}

// Only QUORVALE_URL, which points the application at the driver's page; it is meant as App's extra
// variables on top of the desktop's.
Environment PageDriver::app_env() const {
    Environment e;
    e.set("QUORVALE_URL", url());
    return e;
}

// Re-reads the whole file on every call; a line that does not parse, such as one still being
// written, is skipped and picked up by a later poll.
std::vector<shell::Json> PageDriver::parsed_reports() const {
    std::vector<shell::Json> out;
    std::istringstream is(read_file(dir_ / "reports.jsonl"));
    std::string line;
    while (std::getline(is, line)) {
        auto j = shell::Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

// The report with id 0 and hasShell true marks the page as loaded; the reports are checked at
// least once even with a zero limit.
bool PageDriver::wait_loaded(std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
        for (auto& r : parsed_reports())
            if (r.value("id", -1) == 0 && r.value("hasShell", false)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// Gives the step's id so the caller can pass it to answer.
int PageDriver::send(const std::string& cmd, const std::optional<shell::Json>& args) {
    shell::Json step{{"id", next_id_}, {"cmd", cmd}};
    if (args) step["args"] = *args;
    // One write per line, so the server never reads half a step as a whole one.
    std::ofstream f(dir_ / "steps.jsonl", std::ios::app | std::ios::binary);
    f << (step.dump() + "\n") << std::flush;
    return next_id_++;
}

// Listen steps take ids from the same counter as commands; the events they bring arrive as reports
// without an id.
int PageDriver::listen(const std::string& event) {
    shell::Json step{{"id", next_id_}, {"listen", event}};
    std::ofstream f(dir_ / "steps.jsonl", std::ios::app | std::ios::binary);
    f << (step.dump() + "\n") << std::flush;
    return next_id_++;
}

// Reports with an id are answers, so they are left out; an event without a payload yields a null
// value.
std::vector<shell::Json> PageDriver::events(const std::string& event) const {
    std::vector<shell::Json> out;
    for (auto& r : parsed_reports())
        if (r.value("event", "") == event && !r.contains("id")) out.push_back(r.value("payload", shell::Json()));
    return out;
}

// A report counts only with both the step's id and an "ok" field; the whole report is returned so
// callers read "ok" and "value" themselves.
std::optional<shell::Json> PageDriver::answer(int id, std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
        for (auto& r : parsed_reports())
            if (r.value("id", -1) == id && r.contains("ok")) return r;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(100ms);
    }
}

std::string PageDriver::reports() const { return read_file(dir_ / "reports.jsonl"); }

// For a line such as "  Absolute upper-left X:  120", atoi skips the blanks and gives 120; a key
// that never appears leaves its field as Geometry starts it.
Geometry geometry(const Desktop& d, const std::string& window_id) {
    std::string out = d.run({"/usr/bin/xwininfo", "-id", window_id});
    Geometry g;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line)) {
        auto val = [&](const std::string& key, int& dst) {
            auto p = line.find(key);
            if (p != std::string::npos) dst = std::atoi(line.c_str() + p + key.size());
        };
        val("Absolute upper-left X:", g.x);
        val("Absolute upper-left Y:", g.y);
        val("Width:", g.w);
        val("Height:", g.h);
    }
    return g;
}

namespace {

// Splits on any whitespace, so xdotool's one id per line becomes one element each.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream is(s);
    std::string w;
    while (is >> w) out.push_back(w);
    return out;
}

// Window titles are matched as regular expressions by xdotool.
std::string regex_quote(const std::string& s) {
    std::string out;
    for (char c : s) {
        // A title "Save (1)" becomes "Save \(1\)", so the anchored pattern below matches it
        // literally.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::vector<std::string> visible_windows_of(const Desktop& d, int pid) {
    return words(d.xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
}

std::vector<std::string> windows_titled(const Desktop& d, const std::string& title) {
    // Anchored at both ends, so only windows with exactly this title match, not those containing
    // it.
    return words(d.xdotool({"search", "--onlyvisible", "--name", "^" + regex_quote(title) + "$"}));
}

bool wait_for_no_window(const Desktop& d, const std::string& title, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (windows_titled(d, title).empty()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::optional<shell::Json> wait_for_control(const Desktop& d, const std::string& window, const std::string& role,
                                            const std::string& name, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        for (auto& c : d.controls()) {
            if (c.value("window", "") != window || c.value("role", "") != role || c.value("name", "") != name)
                continue;
            // A control that is hidden or has no size would take a click nowhere, so polling goes
            // on until it is laid out.
            if (!c.value("showing", false) || c.value("width", 0) <= 0 || c.value("height", 0) <= 0) continue;
            return c;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(200ms);
    }
}

bool click_control(const Desktop& d, const shell::Json& c) {
    if (!c.contains("x") || !c.contains("width")) return false;
    // Clicks the centre: x 100 with width 81 gives 140.
    d.click(c["x"].get<int>() + c["width"].get<int>() / 2, c["y"].get<int>() + c["height"].get<int>() / 2);
    return true;
}

namespace {

// /proc/<pid>/stat: "pid (comm) state ppid ...", comm may hold blanks and parentheses.
bool stat_of(int pid, std::string& comm, int& ppid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Searching backwards for ')' keeps a comm holding parentheses whole: "12 (a) b) S 1" gives
    // comm "a) b" and ppid 1.
    auto open = s.find('(');
    auto close = s.rfind(')');
    // A process that has gone reads as empty and fails here.
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    comm = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 1));
    std::string state;
    rest >> state >> ppid;
    return true;
}

std::vector<int> all_pids() {
    std::vector<int> out;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            // Entries like "self" give atoi 0 and are skipped, leaving only process folders.
            int pid = std::atoi(e->d_name);
            if (pid > 0) out.push_back(pid);
        }
        ::closedir(dir);
    }
    return out;
}

}  // namespace

std::vector<int> children_named(int parent, const std::string& comm) {
    std::vector<int> out;
    for (int pid : all_pids()) {
        std::string c;
        int ppid = 0;
        // Zombies keep their stat, so they are counted too.
        if (stat_of(pid, c, ppid) && ppid == parent && c == comm) out.push_back(pid);
    }
    return out;
}

std::vector<int> processes_with_arg(const std::string& needle) {
    std::vector<int> out;
    for (int pid : all_pids()) {
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // Arguments are joined by blanks so a needle can span them; a zombie's empty command line
        // never matches.
        for (auto& ch : cmdline)
            if (ch == '\0') ch = ' ';
        if (cmdline.find(needle) != std::string::npos) out.push_back(pid);
    }
    return out;
}

}  // namespace e2e
