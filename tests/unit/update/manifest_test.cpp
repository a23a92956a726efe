// Reading the feed's manifest from its text: every rule and its exact text.
#include "shell/update/manifest.h"
#include "shell/update/updater.h"

#include <gtest/gtest.h>

using namespace shell::update;
using shell::Json;

namespace {

// Runs the two stages a fetched body goes through: parsing the text into JSON, then reading the
// manifest from it. A parse error is returned unchanged, so the decoding cases below see exactly
// the text that stage gives, such as "error decoding response body".
shell::Result<Manifest> read(const std::string& text) {
    auto json = parse_manifest_body(text);
    if (!json) return shell::err(json.error());
    return read_manifest(*json);
}

// A platform entry with an absolute https URL and a signature, spliced as raw text into the
// manifests built below.
const char* const kEntry = R"({"url": "https://h.example/a.tar.gz", "signature": "sig"})";

// Builds a minimal object-form manifest as text. The version goes inside quotes and the platforms
// text goes in as written, so it may be any JSON. For example, "0.1.298" with "[]" gives
// {"version": "0.1.298", "platforms": []}.
std::string with_platforms(const std::string& version, const std::string& platforms) {
    return R"({"version": ")" + version + R"(", "platforms": )" + platforms + "}";
}

}  // namespace

// Members the reader does not use, such as "title" and an entry's "x", are ignored. A top-level
// member of the wrong type still fails the whole read.
TEST(Manifest, ReadsTheObjectForm) {
    auto m = read(R"({"version": "vv0.1.298", "notes": "n", "pub_date": "2026-01-31T09:30:00Z", "title": "ignored",
                      "platforms": {"darwin-x86_64-app": {"url": "https://h.example/app.tar.gz", "signature": "s1", "x": 1},
                                    "darwin-x86_64": {"url": "https://h.example/plain.tar.gz", "signature": "s2"}},
                      "url": "not a url at all", "signature": 7})");
    ASSERT_FALSE(m);  // a member of the wrong type fails even when unused
    EXPECT_EQ(m.error(), "invalid type: integer `7`, expected a string");

    // The same manifest without the bad "signature" reads, even though the top-level "url" is not
    // a URL. When a platforms map is given, that top-level text is not required to be one.
    m = read(R"({"version": "vv0.1.298", "notes": "n", "pub_date": "2026-01-31T09:30:00Z", "title": "ignored",
                 "platforms": {"darwin-x86_64-app": {"url": "https://h.example/app.tar.gz", "signature": "s1", "x": 1},
                               "darwin-x86_64": {"url": "https://h.example/plain.tar.gz", "signature": "s2"}},
                 "url": "not a url at all"})");
    ASSERT_TRUE(m) << m.error();
    // Every leading "v" is dropped: "vv0.1.298" becomes "0.1.298".
    EXPECT_EQ(m->version_text, "0.1.298");
    EXPECT_EQ(m->notes, "n");
    // platform_keys() puts the "-app" key first, so with both keys present the app entry wins.
    // Passing only the plain key selects the other entry.
    auto e = choose_entry(*m, platform_keys());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->url.href(), "https://h.example/app.tar.gz");
    EXPECT_EQ(e->signature, "s1");
    e = choose_entry(*m, {"darwin-x86_64"});
    EXPECT_EQ(e->url.href(), "https://h.example/plain.tar.gz");
}

TEST(Manifest, TopLevelEntryServesEveryPlatform) {
    // The top-level url and signature form the single entry when "platforms" is absent (the empty
    // insert) or explicitly null. Both iterations must resolve to the same URL.
    for (const char* platforms : {"", R"("platforms": null, )"}) {
        auto m = read(std::string(R"({"version": "0.1.298", )") + platforms +
                      R"("url": "https://h.example/all.tar.gz", "signature": "s"})");
        ASSERT_TRUE(m) << m.error();
        auto e = choose_entry(*m, platform_keys());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->url.href(), "https://h.example/all.tar.gz");
    }
}

// The array form is read by position: version, notes, pub_date, platforms, url, signature, with
// null in unused slots. The first body uses the top-level url and signature; the second uses a
// platforms map and leaves them null.
TEST(Manifest, SixValueArrayForm) {
    auto m = read(R"(["v0.1.300", null, null, null, "https://h.example/all.tar.gz", "s"])");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version_text, "0.1.300");
    m = read(R"(["0.1.300", "notes", "2026-01-01T00:00:00Z", {"darwin-x86_64": )" + std::string(kEntry) +
             R"(}, null, null])");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(choose_entry(*m, platform_keys())->signature, "sig");
}

// A map without either of the current platform keys still reads. The failure comes only from
// choose_entry, whose text lists the keys it tried, in order.
TEST(Manifest, PlatformChoiceFailsWithTheKeysTried) {
    auto m = read(with_platforms("0.1.200", R"({"darwin-aarch64": )" + std::string(kEntry) + "}"));
    ASSERT_TRUE(m) << m.error();
    auto e = choose_entry(*m, platform_keys());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(),
              "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in the response "
              "`platforms` object");
    // Pins the order of platform_keys(), which both the error text above and the app-first choice
    // depend on.
    EXPECT_EQ(platform_keys(), (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
}

// Every body must fail with exactly its text. "too deep" nests 40 arrays. "too long" is
// kMaxManifestBytes letters plus two quotes, so it is two bytes over the bound. The later cases
// cover the top-level shape, each member's type and value, and each entry field.
TEST(Manifest, FaultsGiveTheirTexts) {
    const std::string entry = kEntry;
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"HTML", "<!doctype html><html><body>Not here</body></html>", "error decoding response body"},
        {"empty body", "", "error decoding response body"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), "error decoding response body"},
        {"too long", "\"" + std::string(kMaxManifestBytes, 'a') + "\"", "error decoding response body"},
        {"not UTF-8", "{\"version\": \"0.1.298\xff\"}", "error decoding response body"},
        {"a number", "5", "invalid type: integer `5`, expected a release manifest (a map, or a sequence of six values)"},
        {"five values", R"(["0.1.298", null, null, null, null])",
         "invalid type: sequence, expected a release manifest (a map, or a sequence of six values)"},
        {"no version", R"({"url": "https://h.example/a", "signature": "s"})", "missing field `version`"},
        {"version and name", R"({"version": "0.1.298", "name": "0.1.298", "url": "https://h.example/a", "signature": "s"})",
         "duplicate field `version`"},
        {"version 0.1", R"({"version": "0.1", "url": "https://h.example/a", "signature": "s"})",
         "unexpected end of input after the minor number"},
        {"version a number", R"({"version": 298})", "invalid type: integer `298`, expected a string"},
        {"name not a version", R"({"name": "v"})", "empty text, expected a semantic version such as 1.2.3"},
        {"pub_date month 13", R"({"version": "0.1.298", "pub_date": "2026-13-01T00:00:00Z", "url": "https://h.example/a", "signature": "s"})",
         "invalid value for `pub_date`: the month 13 is out of range (1 to 12)"},
        {"pub_date a number", R"({"version": "0.1.298", "pub_date": 2026})",
         "invalid type: integer `2026`, expected a string"},
        {"notes a list", R"({"version": "0.1.298", "notes": []})", "invalid type: sequence, expected a string"},
        {"platforms null, no url", R"({"version": "0.1.298", "platforms": null, "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {"url null", R"({"version": "0.1.298", "url": null, "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {"no signature", R"({"version": "0.1.298", "url": "https://h.example/a"})",
         "the `signature` field was not set on the updater response"},
        {"top-level url relative", R"({"version": "0.1.298", "url": "/a.tar.gz", "signature": "s"})",
         "relative URL without a base"},
        {"platforms a list", with_platforms("0.1.298", "[]"), "invalid type: sequence, expected a map"},
        {"entry a text", with_platforms("0.1.298", R"({"darwin-x86_64": "x"})"),
         "invalid type: string \"x\", expected a map"},
        {"entry without url", with_platforms("0.1.298", R"({"darwin-x86_64": {"signature": "s"}})"),
         "missing field `url`"},
        {"entry without signature", with_platforms("0.1.298", R"({"darwin-x86_64": {"url": "https://h.example/a"}})"),
         "missing field `signature`"},
        {"entry url bad port", with_platforms("0.1.298", R"({"darwin-x86_64": {"url": "https://h.example:99999/a", "signature": "s"}})"),
         "invalid port number"},
        {"entry signature a number", with_platforms("0.1.298", R"({"darwin-x86_64": {"url": "https://h.example/a", "signature": 1}})"),
         "invalid type: integer `1`, expected a string"},
    };
    // ASSERT rather than EXPECT, so a body that unexpectedly reads stops the loop before error()
    // is called on a success.
    for (const Case& c : cases) {
        auto m = read(c.body);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.text) << c.name;
    }
}

// A repeated key is not a duplicate-field error; its last value counts. Only "version" and "name"
// together are reported as duplicate, as the case list above shows.
TEST(Manifest, RepeatedKeyCountsOnceWithItsLastValue) {
    auto m = read(R"({"version": "0.1.1", "version": "v0.1.299", "url": "https://h.example/a", "signature": "s"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version_text, "0.1.299");
    m = read(R"({"name": "0.1.1", "name": "0.1.299", "url": "https://h.example/a", "signature": "s"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version_text, "0.1.299");
}

// A URL with no placeholders comes back unchanged. Percent-encoded and plain {{...}} forms are
// both replaced. The current version is percent-encoded: "+" becomes %2B, byte 0x01 becomes %01,
// and the two-byte UTF-8 character becomes %C3%A9.
TEST(Endpoint, VariablesAreReplacedEncodedFormsFirst) {
    EXPECT_EQ(endpoint_url("https://u.example/desktop-latest/latest.json", "0.1.297"),
              "https://u.example/desktop-latest/latest.json");
    EXPECT_EQ(endpoint_url("https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                           "%7B%7Bbundle_type%7D%7D?v={{current_version}}&t={{target}}-{{arch}}-{{bundle_type}}",
                           "1.0.0-rc.1+b\x01\xc3\xa9"),
              "https://u.example/darwin/x86_64/1.0.0-rc.1%2Bb%01%C3%A9/app?v=1.0.0-rc.1%2Bb%01%C3%A9&t=darwin-x86_64-app");
}
