// Versions and dates as the feed gives them.
#include "shell/update/rfc3339.h"
#include "shell/update/version.h"

#include <gtest/gtest.h>

using namespace shell::update;

// The parsed fields must match the input exactly, and text() must give back the same string, so
// parsing and printing round-trip.
TEST(Version, ParsesSemanticVersions) {
    auto v = parse_version("1.20.300-beta.1.x-y+build.007");
    // On failure the error text is printed and the test stops here, so the dereferences below
    // never read an empty result.
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 300u);
    EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "1", "x-y"}));
    // Build identifiers keep leading zeros such as "007", while a numeric pre-release identifier
    // like "01" is rejected below.
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
    EXPECT_EQ(v->text(), "1.20.300-beta.1.x-y+build.007");

    // Each input must fail with exactly this error text, so any change to the wording of
    // parse_version's messages has to be made here too.
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"", "empty text, expected a semantic version such as 1.2.3"},
        {"0.1", "unexpected end of input after the minor number"},
        {"0.1.", "unexpected end of input while parsing the patch number"},
        {"01.1.1", "leading zero in the major number"},
        {"0.1.2.3", "unexpected character '.' after the patch number"},
        {"0.x.2", "unexpected character 'x' while parsing the minor number"},
        {"0.1.2-", "empty identifier in the pre-release part"},
        {"0.1.2-a..b", "empty identifier in the pre-release part"},
        {"0.1.2-01", "leading zero in a numeric identifier of the pre-release part"},
        {"0.1.2-a_b", "unexpected character '_' in the pre-release part"},
        {"0.1.2+", "empty identifier in the build part"},
        {"0.1.2+a+b", "unexpected character '+' in the build part"},
        {"18446744073709551616.0.0", "the major number is too large"},
        {" 0.1.2", "unexpected character ' ' while parsing the major number"},
    };
    for (const Case& c : cases) {
        auto r = parse_version(c.in);
        // ASSERT rather than EXPECT: if an input wrongly parses, r.error() must not be read, so
        // the test stops at the first such input.
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.text) << c.in;
    }
}

// Only adjacent pairs are compared. The list requires that numeric pre-release identifiers compare
// as numbers (2 < 10), numeric ones sort below alphanumeric ones, and a shorter identifier list
// sorts below a longer one with the same start. A pre-release sorts below its release, and the
// build part then breaks ties (none < 1 < 1.a < 2 < a).
TEST(Version, PrecedenceWithTheBuildPartLast) {
    // Each is lower than the next.
    const char* ordered[] = {"0.1.296",         "0.1.297-1",      "0.1.297-2",          "0.1.297-10",
                             "0.1.297-alpha",   "0.1.297-alpha.1", "0.1.297-alpha.beta", "0.1.297-beta",
                             "0.1.297-beta.1",  "0.1.297",        "0.1.297+1",          "0.1.297+1.a",
                             "0.1.297+2",       "0.1.297+a",      "0.1.298-beta.1",     "0.2.0",
                             "1.0.0"};
    // The i + 1 < size form checks each neighbouring pair without unsigned underflow.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        Version a = parse_version(ordered[i]).value(), b = parse_version(ordered[i + 1]).value();
        EXPECT_TRUE(compare(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
        // Both directions are checked, so compare must be antisymmetric and not merely return
        // nonzero.
        EXPECT_TRUE(compare(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_TRUE(compare(parse_version("0.1.297").value(), parse_version("0.1.297").value()) == 0);
    // Build identifiers are not normalised as numbers, so "01" and "1" compare unequal.
    EXPECT_TRUE(compare(parse_version("0.1.297+01").value(), parse_version("0.1.297+1").value()) != 0);
}

TEST(Rfc3339, AcceptsDateTimesAndNamesFaults) {
    // These must be accepted: lower-case t and z, fractional seconds, a leap second of 60 on a
    // leap day, a +14:00 offset and a space in place of T.
    for (const char* ok : {"2026-01-31T09:30:00Z", "2026-01-31t09:30:00.123456z", "2024-02-29T23:59:60+14:00",
                           "2026-12-01 00:00:00-08:30"})
        EXPECT_TRUE(check_rfc3339(ok)) << ok;
    // The day range follows the month and year: February 2025 is not a leap year, so the message
    // names 28 as the limit.
    struct Case {
        const char* in;
        const char* text;
    } cases[] = {
        {"2026-13-01T00:00:00Z", "the month 13 is out of range (1 to 12)"},
        {"2025-02-29T00:00:00Z", "the day 29 is out of range (1 to 28)"},
        {"2026-01-01T24:00:00Z", "the hour 24 is out of range (0 to 23)"},
        {"2026-01-01", "premature end of input: the time is missing"},
        {"2026-01-01T00:00:00", "premature end of input: the time zone offset is missing"},
        {"2026-01-01T00:00:00+0100", "':' was expected in the time zone offset"},
        {"2026-01-01T00:00:00Zx", "trailing characters after the date-time"},
        {"26-01-01T00:00:00Z", "a digit was expected in the year"},
    };
    for (const Case& c : cases) {
        auto r = check_rfc3339(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error(), c.text) << c.in;
    }
}
