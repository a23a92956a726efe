// The main of the test programs. Before any test runs, the process gets a
// home, XDG folders and a runtime folder of its own, removed when it ends,
// and loses the caller's session bus, display, desktop and proxy settings.
// So nothing a test does, or a library does for it (GIO's proxy lookup opens
// dconf's files, for one), reads or writes the files of whoever runs the
// tests, and a developer's desktop behaves like CI. Tests that need a bus or
// a keyring start their own (with_keyring.sh, the end-to-end harness).
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

void isolate(const std::string& root) {
    namespace fs = std::filesystem;
    const std::string home = root + "/home", run = root + "/run";
    fs::create_directories(home);
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const std::pair<const char*, std::string> set[] = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_RUNTIME_DIR", run},
        // The system's folders, not those a desktop session adds.
        {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
        {"XDG_CONFIG_DIRS", "/etc/xdg"},
    };
    for (const auto& [k, v] : set) ::setenv(k, v.c_str(), 1);
    for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                          "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                          "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK", "http_proxy", "HTTP_PROXY", "https_proxy",
                          "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(k);
}

}  // namespace

int main(int argc, char** argv) {
    // Single-threaded here: nothing else reads the environment yet.
    qv::test::TempDir root("qv-test-home");
    isolate(root.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
