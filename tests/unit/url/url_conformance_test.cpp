// The URL parser against the web-platform-tests data: urltestdata.json (every
// component of every case, failure where failure is expected) and toascii.json.
#include "shell/url/url.h"
#include "wpt_data.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

using shell::Json;
using shell::url::Url;

namespace {

// Cases that fail for a reason beyond the parser's reach, each with its reason.
// Keyed by input text.
const std::map<std::string, std::string> kKnownUrlFailures = {
};
// ICU 72 (Debian 12) carries the IDNA mapping table of Unicode 15.0; these
// inputs expect the table of Unicode 15.1/16.0.
const std::map<std::string, std::string> kKnownToAsciiFailures = {
    {"look\u180Eout.net", "U+180E is ignored from Unicode 15.1 on, disallowed in 15.0"},
    {"look\u206Bout.net", "U+206B is ignored from Unicode 15.1 on, disallowed in 15.0"},
    {"\u04C0.com", "U+04C0 maps to U+04CF from Unicode 16.0 on, disallowed in 15.0"},
    {"\U0002F868.com", "U+2F868 maps to U+36FC from Unicode 16.0 on, disallowed in 15.0"},
    {"\u2183.com", "U+2183 maps to U+2184 from Unicode 16.0 on, disallowed in 15.0"},
    {"\u1E9E.com", "U+1E9E maps to U+00DF from Unicode 15.1 on, to \"ss\" in 15.0"},
    {"\u1E9E.foo.com", "U+1E9E maps to U+00DF from Unicode 15.1 on, to \"ss\" in 15.0"},
};

// The query is rendered the way the test data expects "search": an absent or empty query both give
// "", otherwise "?" is prefixed.
std::string search_of(const Url& u) {
    auto q = u.query();
    return q && !q->empty() ? "?" + std::string(*q) : "";
}
std::string hash_of(const Url& u) {
    auto f = u.fragment();
    return f && !f->empty() ? "#" + std::string(*f) : "";
}
// A port that is absent is rendered as "", otherwise as its decimal digits.
std::string port_of(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
// This is the "host" field of the test data: the host name, followed by ":port" only when a port
// is set.
std::string host_of(const Url& u) {
    std::string h(u.host());
    if (u.port()) h += ":" + port_of(u);
    return h;
}

// Compares one case; returns the differences ("" when it passes).
std::string check_case(const Json& c) {
    std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    // A missing or null base means the input is parsed on its own. A base that fails to parse is
    // reported as a difference, not thrown.
    if (c.contains("base") && !c["base"].is_null()) {
        auto b = Url::parse(c["base"].get<std::string>());
        if (!b) return "base does not parse: " + b.error();
        base = *b;
    }
    auto r = Url::parse(input, base ? &*base : nullptr);
    // Cases without a "failure" key are expected to parse. A case that expects failure passes only
    // when parse returns an error, and its other fields are not compared.
    if (c.value("failure", false)) {
        if (r) return "expected failure, got " + r->href();
        return "";
    }
    if (!r) return "failed: " + r.error();
    const Url& u = *r;
    std::string diff;
    // Keys missing from the case are skipped. Each mismatch is appended as ' key: got "..." want
    // "...";' so that all differences show in one report.
    auto cmp = [&](const char* key, const std::string& got) {
        if (!c.contains(key)) return;
        std::string want = c[key].get<std::string>();
        if (want != got) diff += std::string(" ") + key + ": got \"" + got + "\" want \"" + want + "\";";
    };
    cmp("href", u.href());
    cmp("protocol", std::string(u.scheme()) + ":");
    cmp("username", std::string(u.username()));
    cmp("password", std::string(u.password()));
    cmp("host", host_of(u));
    cmp("hostname", std::string(u.host()));
    cmp("port", port_of(u));
    cmp("pathname", std::string(u.pathname()));
    cmp("search", search_of(u));
    cmp("hash", hash_of(u));
    // The serialised href must parse again without a base and give the same href, which catches
    // output that the parser cannot read back.
    cmp("origin", u.origin());
    // The serialisation parses back to itself.
    auto again = Url::parse(u.href());
    if (!again) diff += " href does not parse again: " + again.error() + ";";
    else if (again->href() != u.href()) diff += " href not idempotent: " + again->href() + ";";
    return diff;
}

}  // namespace

TEST(UrlConformance, UrlTestData) {
    QV_NEEDS_CONFORMANCE_DATA("QV_URLTESTDATA", "QV_URLTESTDATA_ARG");
    std::string path = qv_test::wpt_path("QV_URLTESTDATA", "urltestdata.json");
    // When QV_URLTESTDATA_ARG is set, its path takes the place of the one from wpt_path.
    if (const char* arg = std::getenv("QV_URLTESTDATA_ARG"); arg) path = arg;
    auto data = qv_test::load_wpt(path);
    ASSERT_TRUE(data && data->is_array()) << "cannot read " << path;
    int passed = 0, failed = 0, known = 0;
    for (const Json& c : *data) {
        // Entries that are not objects carry no case and are skipped.
        if (!c.is_object()) continue;
        std::string input = c["input"].get<std::string>();
        // The base is kept only for the failure message, and a non-string base shows as "".
        std::string base = c.contains("base") && c["base"].is_string() ? c["base"].get<std::string>() : "";
        std::string diff = check_case(c);
        if (diff.empty()) {
            ++passed;
            continue;
        }
        // Inputs listed in kKnownUrlFailures are counted and printed with their reason but do not
        // fail the test.
        if (auto k = kKnownUrlFailures.find(input); k != kKnownUrlFailures.end()) {
            ++known;
            std::cout << "known failure: " << Json(input).dump() << " (" << k->second << ")\n";
            continue;
        }
        ++failed;
        // ADD_FAILURE records the failure without stopping, so every failing case in the file is
        // reported in one run.
        ADD_FAILURE() << "input " << Json(input).dump() << " base " << Json(base).dump() << ":" << diff;
    }
    // The summary counts are printed whether or not the test passed.
    std::cout << "urltestdata: " << passed << " passed, " << failed << " failed";
    if (known) std::cout << " (" << known << " known failures)";
    std::cout << "\n";
}

TEST(UrlConformance, ToAscii) {
    QV_NEEDS_CONFORMANCE_DATA("QV_TOASCII");
    std::string path = qv_test::wpt_path("QV_TOASCII", "toascii.json");
    auto data = qv_test::load_wpt(path);
    ASSERT_TRUE(data && data->is_array()) << "cannot read " << path;
    int passed = 0, failed = 0, known = 0;
    for (const Json& c : *data) {
        if (!c.is_object()) continue;
        std::string input = c["input"].get<std::string>();
        std::string diff;
        // As a page sees it: the host of "https://{input}/x".
        auto r = Url::parse("https://" + input + "/x");
        // A null output means the host must be rejected, so a successful parse is a difference.
        if (c["output"].is_null()) {
            if (r) diff = "expected failure, got host " + std::string(r->host());
        } else {
            std::string want = c["output"].get<std::string>();
            // Both the host and the whole href must match, which also checks that nothing around
            // the host changed in serialisation.
            if (!r) diff = "failed: " + r.error();
            else if (r->host() != want || r->href() != "https://" + want + "/x")
                diff = "got " + r->href() + " want host " + want;
        }
        if (diff.empty()) {
            ++passed;
            continue;
        }
        // Mismatches explained by kKnownToAsciiFailures are printed with their reason instead of
        // failing.
        if (auto k = kKnownToAsciiFailures.find(input); k != kKnownToAsciiFailures.end()) {
            ++known;
            std::cout << "known failure: " << Json(input).dump() << " (" << k->second << ")\n";
            continue;
        }
        ++failed;
        ADD_FAILURE() << "input " << Json(input).dump() << ": " << diff;
    }
    std::cout << "toascii: " << passed << " passed, " << failed << " failed";
    if (known) std::cout << " (" << known << " known failures)";
    std::cout << "\n";
}
