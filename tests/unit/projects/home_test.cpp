/*
 * Tests the home-folder lookup and the conversion from Unix seconds to ISO-8601 text. The
 * dirs_home cases set HOME and USERPROFILE through EnvVar, which puts back the earlier values at
 * the end of each loop pass, so no case leaks into the next or into later tests. The time cases
 * check day, leap-year and year-width boundaries, and the fixed 20-character shape of the current
 * time.
 */
#include "projects/home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace qv::projects;

namespace {

// Sets or unsets one variable for the test's lifetime.
class EnvVar {
public:
    // The earlier value is saved before anything is overwritten so the destructor can restore it.
    // A variable that was absent is remembered as nullopt and is unset again afterwards.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // The name is held as a bare pointer, so the string passed in must outlive the object; string
    // literals do.
    const char* name_;
    std::optional<std::string> old_;
};

constexpr const char* kNoHome = "Couldn't resolve $HOME / %USERPROFILE%.";

// HOME is tried first, then USERPROFILE. A value that is empty or not UTF-8 is skipped as if
// unset, so {"", "/Users/b"} gives "/Users/b". Blanks, missing folders and relative paths come
// back unchanged.
TEST(DirsHome, PicksTheFirstUsableVariable) {
    struct Case {
        std::optional<std::string> home, profile;
        std::optional<std::string> want;  // nullopt: the error
    } cases[] = {
        {"/Users/a", "/Users/b", "/Users/a"},
        {"/Users/a", std::nullopt, "/Users/a"},
        {"", "/Users/b", "/Users/b"},
        {std::nullopt, "/Users/b", "/Users/b"},
        {std::nullopt, "", std::nullopt},
        {"", "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"\xff\xfe/home", "/Users/b", "/Users/b"},      // not UTF-8: counts as unset
        {"\xff", "\xc0\xaf", std::nullopt},
        {"   ", "/Users/b", "   "},                     // blanks count as set
        {"/does/not/exist/anywhere", std::nullopt, "/does/not/exist/anywhere"},
        {"relative/x/", std::nullopt, "relative/x/"},   // no normalisation
    };
    for (const auto& c : cases) {
        // Both guards live inside the loop, so each case's variables are restored before the next
        // case sets its own.
        EnvVar h("HOME", c.home), p("USERPROFILE", c.profile);
        auto r = dirs_home();
        // Each failure is labelled with the two inputs, with "<unset>" standing for nullopt.
        SCOPED_TRACE(c.home.value_or("<unset>") + " | " + c.profile.value_or("<unset>"));
        if (c.want) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), kNoHome);
        }
    }
    // This pins the exact message length: 8 for "Couldn't", 7 for "resolve", 5 for "$HOME", 13 for
    // "%USERPROFILE%", plus 4 spaces, the slash and the final dot, giving 39.
    EXPECT_EQ(std::string(kNoHome).size(), 39u);
}

// 86399 and 86400 straddle the first midnight. 2000 is a leap year because it divides by 400, but
// 2100 is not, so its Feb 28 and Mar 1 lie 86400 seconds apart. Negative inputs, INT64_MIN
// included, come out as the epoch. Years past four digits are written in full.
TEST(ChronoIso, CalendarEdgeCases) {
    struct Case {
        int64_t s;
        const char* want;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {86399, "1970-01-01T23:59:59Z"},
        {86400, "1970-01-02T00:00:00Z"},
        {-1, "1970-01-01T00:00:00Z"},
        {INT64_MIN, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},    // leap day of a 400-year year
        {951868800, "2000-03-01T00:00:00Z"},
        {4107456000, "2100-02-28T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},   // 2100 is no leap year
        {1738314307, "2025-01-31T09:05:07Z"},
        {1709164800, "2024-02-29T00:00:00Z"},
        {1735689599, "2024-12-31T23:59:59Z"},
        {1735689600, "2025-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_from_unix_seconds(c.s), c.want) << c.s;
}

// The 20 characters are YYYY-MM-DDTHH:MM:SSZ, with index 4 the first dash and index 10 the T.
// Because every field is fixed-width and zero-padded, comparing the strings compares the times.
TEST(ChronoIso, NowHasTheFixedForm) {
    std::string now = chrono_now_iso();
    ASSERT_EQ(now.size(), 20u) << now;
    EXPECT_EQ(now[4], '-');
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    EXPECT_GE(now, std::string("2024-01-01T00:00:00Z"));
}

}  // namespace
