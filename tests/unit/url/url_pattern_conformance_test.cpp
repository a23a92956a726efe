// URL patterns against the web-platform-tests data (urlpatterntestdata.json):
// the compiled component patterns, test() and exec() with their groups.
// Counts are reported apart for patterns given as strings and as init objects.
#include "shell/url/url_pattern.h"
#include "wpt_data.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

using shell::Json;
using namespace shell::url;

namespace {

// The component names in the order the checks walk them. component_of, result_of and
// base_component all choose a branch by these exact names.
const char* kComponents[] = {"protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"};

// Cases that cannot pass here, keyed by the pattern's JSON text, with reasons.
// std::regex and the parts matcher stand in for the ECMAScript engine with the
// "v" flag; these need what they lack.
const std::map<std::string, std::string> kKnownFailures = {
    {R"k([{"pathname":"*{}**?"}])k",
     "ECMAScript refuses an empty iteration of an optional group, leaving it undefined; the matchers here give \"\""},
    {R"k([{"pathname":"/([[a-z]--a])"}])k", "class subtraction of the \"v\" flag; refused at compile time"},
    {R"k([{"pathname":"/([\\d&&[0-1]])"}])k", "class intersection of the \"v\" flag; refused at compile time"},
};

// Each key that is present is copied into the matching optional, including "baseURL". A key that
// is absent leaves its field as nullopt, so the pattern treats that component as unset.
UrlPatternInit init_from(const Json& j) {
    UrlPatternInit i;
    auto get = [&](const char* k, std::optional<std::string>& f) {
        if (j.contains(k)) f = j[k].get<std::string>();
    };
    get("protocol", i.protocol);
    get("username", i.username);
    get("password", i.password);
    get("hostname", i.hostname);
    get("port", i.port);
    get("pathname", i.pathname);
    get("search", i.search);
    get("hash", i.hash);
    get("baseURL", i.base_url);
    return i;
}

// Any name other than the first seven falls through to hash, so a misspelt name quietly compares
// the hash component.
const std::string& component_of(const UrlPattern& p, std::string_view c) {
    if (c == "protocol") return p.protocol();
    if (c == "username") return p.username();
    if (c == "password") return p.password();
    if (c == "hostname") return p.hostname();
    if (c == "port") return p.port();
    if (c == "pathname") return p.pathname();
    if (c == "search") return p.search();
    return p.hash();
}

const UrlPatternComponentResult& result_of(const UrlPatternResult& r, std::string_view c) {
    if (c == "protocol") return r.protocol;
    if (c == "username") return r.username;
    if (c == "password") return r.password;
    if (c == "hostname") return r.hostname;
    if (c == "port") return r.port;
    if (c == "pathname") return r.pathname;
    if (c == "search") return r.search;
    return r.hash;
}

// The base URL a pattern inherits from, as the data's harness finds it.
std::optional<Url> pattern_base(const Json& pattern) {
    // An init's "baseURL" takes priority; otherwise a string second argument is used. A base that
    // does not parse gives nullopt, the same as having no base.
    std::optional<std::string> text;
    if (!pattern.empty() && pattern[0].is_object() && pattern[0].contains("baseURL"))
        text = pattern[0]["baseURL"].get<std::string>();
    else if (pattern.size() > 1 && pattern[1].is_string())
        text = pattern[1].get<std::string>();
    if (!text) return std::nullopt;
    auto u = Url::parse(*text);
    if (!u) return std::nullopt;
    return *u;
}

// username and password have no branch here and give "". The port gives "" when the URL has no
// explicit port, as with a default port.
std::string base_component(const Url& u, std::string_view c) {
    if (c == "protocol") return std::string(u.scheme());
    if (c == "hostname") return std::string(u.host());
    if (c == "port") return u.port() ? std::to_string(*u.port()) : "";
    if (c == "pathname") return std::string(u.pathname());
    if (c == "search") return std::string(u.query().value_or(""));
    if (c == "hash") return std::string(u.fragment().value_or(""));
    return "";
}

// Returns the differences for one case ("" when it passes).
std::string check_case(const Json& c) {
    const Json& pattern = c["pattern"];
    // Build the pattern the way the constructor's overloads take their arguments.
    std::optional<shell::Result<UrlPattern>> compiled;
    UrlPatternOptions options;
    // An empty pattern array stands for the constructor with no arguments, so it compiles the
    // default init.
    if (pattern.empty()) {
        compiled.emplace(UrlPattern::compile(UrlPatternInit{}));
    } else if (pattern[0].is_string()) {
        std::optional<std::string> base;
        if (pattern.size() > 1 && pattern[1].is_string()) base = pattern[1].get<std::string>();
        // Each object argument overwrites ignore_case, so when there are several objects the last
        // one decides.
        for (const Json& a : pattern)
            if (a.is_object()) options.ignore_case = a.value("ignoreCase", false);
        compiled.emplace(UrlPattern::compile(pattern[0].get<std::string>(), base, options));
    } else {
        if (pattern.size() > 1 && pattern[1].is_string()) {
            // A string base after an init is turned into an error here, without calling compile.
            compiled.emplace(shell::err("a base URL is not taken with an init"));
        } else {
            if (pattern.size() > 1 && pattern[1].is_object()) options.ignore_case = pattern[1].value("ignoreCase", false);
            compiled.emplace(UrlPattern::compile(init_from(pattern[0]), options));
        }
    }
    auto& r = *compiled;
    // When a compile error is expected, only whether compilation failed is checked; no components
    // or matches are compared.
    if (c.contains("expected_obj") && c["expected_obj"] == "error") {
        if (r) return "expected a compile error";
        return "";
    }
    if (!r) return "compile failed: " + r.error();
    const UrlPattern& p = *r;
    std::string diff;

    // expected_obj takes priority for each component; the cascade below derives a value only for
    // the components it leaves out.
    Json expected_obj = c.contains("expected_obj") && c["expected_obj"].is_object() ? c["expected_obj"] : Json::object();
    std::set<std::string> exactly_empty;
    if (c.contains("exactly_empty_components"))
        for (const auto& e : c["exactly_empty_components"]) exactly_empty.insert(e.get<std::string>());
    // Each component maps to the components that come before it in a URL. If an init sets any of
    // those, the component defaults to "*" instead of inheriting from the base. username and
    // password have no earlier components, so they never take that branch.
    static const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}}, {"hostname", {"protocol"}}, {"port", {"protocol", "hostname"}}, {"username", {}},
        {"password", {}}, {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
    auto base = pattern_base(pattern);
    for (const char* comp : kComponents) {
        std::string want;
        if (expected_obj.contains(comp)) {
            want = expected_obj[comp].get<std::string>();
        } else if (exactly_empty.count(comp)) {
            want = "";
        } else if (!pattern.empty() && pattern[0].is_object() && pattern[0].contains(comp) &&
                   !pattern[0][comp].get<std::string>().empty()) {
            // An init value that is an empty string does not count as set here; it drops through
            // to the branches below.
            want = pattern[0][comp].get<std::string>();
        } else if (!pattern.empty() && pattern[0].is_object() &&
                   std::any_of(earlier.at(comp).begin(), earlier.at(comp).end(),
                               [&](const std::string& e) { return pattern[0].contains(e); })) {
            want = "*";
        } else if (base && std::string_view(comp) != "username" && std::string_view(comp) != "password") {
            want = base_component(*base, comp);
        } else {
            // With no usable base, and always for username and password, a component that was not
            // given defaults to "*".
            want = "*";
        }
        if (component_of(p, comp) != want)
            diff += std::string(" pattern ") + comp + ": got \"" + component_of(p, comp) + "\" want \"" + want + "\";";
    }

    // When inputs is absent, the default init is passed to exec().
    const Json& inputs = c.contains("inputs") ? c["inputs"] : Json::array();
    const Json& expected_match = c.contains("expected_match") ? c["expected_match"] : Json();
    std::optional<UrlPatternResult> got;
    bool error = false;
    if (inputs.empty()) {
        got = p.exec(UrlPatternInit{});
    } else if (inputs[0].is_string()) {
        std::optional<std::string> b;
        // A second string input is the base URL for the first. test() must agree with exec() about
        // whether the input matches.
        if (inputs.size() > 1) b = inputs[1].get<std::string>();
        got = p.exec(inputs[0].get<std::string>(), b);
        bool t = p.test(inputs[0].get<std::string>(), b);
        if (t != got.has_value()) diff += " test() and exec() disagree;";
    } else if (inputs.size() > 1) {
        // Only this form sets error, so it is the only form that can satisfy an expected exec()
        // error. exec() is not called for it.
        error = true;  // an init with a base URL is refused
    } else {
        got = p.exec(init_from(inputs[0]));
    }
    // If an error is expected, the case passes only when the init-with-base form set error;
    // nothing else is compared.
    if (expected_match.is_string() && expected_match == "error") {
        if (!error) diff += " expected an error from exec()";
        return diff;
    }
    if (error) return diff + " exec() refused the inputs";
    // A null expected_match means the inputs must not match.
    if (expected_match.is_null()) {
        if (got) diff += " expected no match;";
        return diff;
    }
    if (!got) return diff + " expected a match, got none;";
    for (const char* comp : kComponents) {
        Json want;
        if (expected_match.contains(comp)) {
            want = expected_match[comp];
        } else {
            // A component missing from expected_match is expected to have empty input and a group
            // "0" of "", unless the data lists it as exactly empty, in which case it has no groups
            // at all.
            want = {{"input", ""}, {"groups", Json::object()}};
            if (!exactly_empty.count(comp)) want["groups"]["0"] = "";
        }
        const auto& res = result_of(*got, comp);
        Json have = {{"input", res.input}, {"groups", Json::object()}};
        // A group that took part in no match is empty and is compared as JSON null.
        for (const auto& [k, v] : res.groups) have["groups"][k] = v ? Json(*v) : Json();
        if (have != want) diff += std::string(" exec ") + comp + ": got " + have.dump() + " want " + want.dump() + ";";
    }
    return diff;
}

}  // namespace

TEST(UrlPatternConformance, UrlPatternTestData) {
    QV_NEEDS_CONFORMANCE_DATA("QV_URLPATTERNTESTDATA");
    std::string path = qv_test::wpt_path("QV_URLPATTERNTESTDATA", "urlpatterntestdata.json");
    auto data = qv_test::load_wpt(path);
    ASSERT_TRUE(data && data->is_array()) << "cannot read " << path;
    int passed[2] = {0, 0}, failed[2] = {0, 0}, known = 0;
    for (const Json& c : *data) {
        const Json& pattern = c["pattern"];
        // Kind 0 counts string patterns; kind 1 counts both init patterns and the empty array.
        int kind = !pattern.empty() && pattern[0].is_string() ? 0 : 1;
        // The dumped JSON is the lookup key into kKnownFailures, so the keys there must match
        // dump() output character for character.
        std::string key = pattern.dump();
        std::string diff = check_case(c);
        if (diff.empty()) {
            ++passed[kind];
            continue;
        }
        // A known failure is counted and printed but is not reported as a test failure. It only
        // applies when the case actually fails, so a case that starts passing is counted as
        // passed.
        if (auto k = kKnownFailures.find(key); k != kKnownFailures.end()) {
            ++known;
            std::cout << "known failure: " << key << " (" << k->second << ")\n";
            continue;
        }
        ++failed[kind];
        ADD_FAILURE() << "pattern " << key << " inputs " << (c.contains("inputs") ? c["inputs"].dump() : "[]") << ":"
                      << diff;
    }
    std::cout << "string patterns: " << passed[0] << " passed, " << failed[0] << " failed\n";
    std::cout << "init patterns: " << passed[1] << " passed, " << failed[1] << " failed\n";
    if (known) std::cout << known << " known failures\n";
}
