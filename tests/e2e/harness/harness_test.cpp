// The desktop a test gets keeps to the test's own folders: the daemons that
// its bus starts on demand run with the test's home, and the home of whoever
// runs the tests (here a stand-in with a locked login keyring, as a
// developer's has) is left exactly as it was.
#include "harness.h"

#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace e2e;

namespace fs = std::filesystem;

namespace {

// Every entry under `root` with its kind, mode, size and a hash of its
// content (the content itself stays out of the test's log).
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto st = it->symlink_status(ec);
        std::string v = "kind " + std::to_string(static_cast<int>(st.type())) + ", mode " +
                        std::to_string(static_cast<unsigned>(st.permissions()));
        if (st.type() == fs::file_type::regular) {
            const std::string content = read_file(it->path());
            v += ", " + std::to_string(content.size()) + " bytes, hash " +
                 std::to_string(std::hash<std::string>{}(content));
        }
        out[fs::relative(it->path(), root).string()] = v;
    }
    return out;
}

// The entries added, removed or changed between two snapshots, one a line.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [path, v] : after) {
        auto it = before.find(path);
        if (it == before.end()) out += "added " + path + "\n";
        else if (it->second != v) out += "changed " + path + "\n";
    }
    for (const auto& [path, v] : before)
        if (!after.count(path)) out += "removed " + path + "\n";
    return out;
}

// A home as a developer's looks: a login keyring locked by a password that
// no test knows, made by running the keyring daemon once in a bus of its own.
void make_locked_login_keyring(const std::string& home) {
    shell::Command c;
    c.program = "/usr/bin/dbus-run-session";
    c.args = {"--config-file=" QV_SOURCE_DIR "/tests/support/session-bus.conf", "--", "/bin/sh", "-c",
              "printf %s not-a-test-password | gnome-keyring-daemon --foreground --unlock --components=secrets"
              " >/dev/null 2>&1 & p=$!; i=0;"
              " until [ -s \"$HOME/.local/share/keyrings/login.keyring\" ] || [ $i -gt 400 ]; do"
              " i=$((i + 1)); sleep 0.05; done; kill $p; wait $p"};
    c.env = {{"HOME", home}, {"XDG_DATA_HOME", home + "/.local/share"}, {"XDG_RUNTIME_DIR", home}};
    c.out = shell::Stdio::Null;
    c.err = shell::Stdio::Null;
    auto ch = shell::spawn_process(c);
    ASSERT_TRUE(ch.ok()) << ch.error();
    (void)ch->wait();
    ASSERT_TRUE(exists(home + "/.local/share/keyrings/login.keyring")) << "no login keyring was made";
}

// The HOME of the process that owns a bus name, read from /proc.
std::string home_of_bus_name(const Desktop& desk, const std::string& name) {
    std::string reply = desk.run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                  "string:" + name},
                                 10s);
    auto p = reply.find("uint32 ");
    if (p == std::string::npos) return "(" + name + " has no owner)";
    const int pid = std::atoi(reply.c_str() + p + 7);
    std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
    for (size_t b = 0; b < env.size();) {
        size_t e = env.find('\0', b);
        if (e == std::string::npos) e = env.size();
        if (env.compare(b, 5, "HOME=") == 0) return env.substr(b + 5, e - b - 5);
        b = e + 1;
    }
    return "(no HOME)";
}

}  // namespace

TEST(Desktop, DaemonsTheBusStartsUseTheTestsHomeAndLeaveTheCallersAlone) {
    TempDir caller("qv-caller-home");
    const std::string home = caller.path();
    make_locked_login_keyring(home);
    if (HasFatalFailure()) return;
    qv::test::ScopedEnv h("HOME", home), config("XDG_CONFIG_HOME", home + "/.config"),
        data("XDG_DATA_HOME", home + "/.local/share"), cache("XDG_CACHE_HOME", home + "/.cache"),
        state("XDG_STATE_HOME", home + "/.local/state"), runtime("XDG_RUNTIME_DIR", std::nullopt);
    const auto before = snapshot(home);

    {
        Desktop desk;
        // Each call starts a daemon by D-Bus activation: the keyring, and
        // dconf for a setting's write.
        desk.run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                 15s);
        int status = -1;
        desk.run({"/usr/bin/gsettings", "set", "org.gtk.Settings.FileChooser", "show-hidden", "true"}, Environment{},
                 &status, 15s);
        EXPECT_EQ(status, 0) << "gsettings set failed";

        EXPECT_EQ(home_of_bus_name(desk, "org.freedesktop.secrets"), desk.home());
        EXPECT_EQ(home_of_bus_name(desk, "ca.desrt.dconf"), desk.home());
        // What they wrote is in the test's home (dconf writes its file
        // after it has answered).
        auto deadline = Clock::now() + 15s;
        while (!exists(desk.home() + "/.config/dconf/user") && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(exists(desk.home() + "/.config/dconf/user"));
        EXPECT_TRUE(exists(desk.home() + "/.local/share/keyrings"));
    }
    EXPECT_EQ(changes(before, snapshot(home)), "") << "the caller's home changed";
}
