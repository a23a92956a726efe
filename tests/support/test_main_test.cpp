// The test programs' main keeps a program away from its caller's session:
// run with the variables of a developer's desktop (see CMakeLists.txt), the
// program sees none of them, and a library that writes beside the home it is
// given (GIO's proxy lookup through dconf) writes nothing into the caller's.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string env(const char* k) {
    const char* v = std::getenv(k);
    return v ? v : "(unset)";
}

TEST(TestMain, TheProgramHasFoldersOfItsOwnAndNoneOfTheCallersSession) {
    const std::string caller_home = env("QV_TEST_CALLER_HOME");
    ASSERT_NE(caller_home, "(unset)") << "run by ctest, which says where the caller's home is";
    fs::remove_all(caller_home);
    fs::create_directories(caller_home);

    const std::string home = env("HOME");
    EXPECT_NE(home, caller_home);
    if (const passwd* pw = ::getpwuid(::getuid())) {
        EXPECT_NE(home, pw->pw_dir) << "the account's own home";
    }
    EXPECT_TRUE(fs::is_directory(home)) << home;
    for (const char* k : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        EXPECT_EQ(env(k).rfind(home + "/", 0), 0u) << k << "=" << env(k);
    struct stat st {};
    if (::stat(env("XDG_RUNTIME_DIR").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
    } else {
        ADD_FAILURE() << "no runtime folder: " << env("XDG_RUNTIME_DIR");
    }
    for (const char* k : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_CURRENT_DESKTOP", "https_proxy"})
        EXPECT_EQ(env(k), "(unset)") << k;

    // A proxy lookup as the HTTP client makes it: direct, and the caller's
    // home is as empty as before.
    GError* error = nullptr;
    gchar** proxies =
        g_proxy_resolver_lookup(g_proxy_resolver_get_default(), "https://updates.example.test/", nullptr, &error);
    ASSERT_NE(proxies, nullptr) << (error ? error->message : "");
    EXPECT_STREQ(proxies[0], "direct://");
    g_strfreev(proxies);
    EXPECT_TRUE(fs::is_empty(caller_home)) << "something was written into the caller's home";
}

}  // namespace
