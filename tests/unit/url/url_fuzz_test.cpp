// Random and mutated inputs, seeded from the conformance data: the parser must
// never crash, and the serialisation of every URL it accepts must parse back
// to itself. URL patterns get the same no-crash treatment on a smaller scale.
#include "shell/url/url_pattern.h"
#include "wpt_data.h"

#include <gtest/gtest.h>

#include <random>

using shell::url::Url;
using shell::url::UrlPattern;

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> out = {"http://a/", "quorvale://auth?code=x", "file:///c:/", "http://[::1]:80/"};
    if (auto d = qv_test::load_wpt(qv_test::wpt_path("QV_URLTESTDATA", "urltestdata.json")))
        for (const auto& c : *d) {
            if (!c.is_object()) continue;
            out.push_back(c["input"].get<std::string>());
            if (c.contains("base") && c["base"].is_string()) out.push_back(c["base"].get<std::string>());
        }
    return out;
}

// Mutations favour the bytes that steer the state machine.
std::string mutate(std::mt19937& rng, const std::vector<std::string>& pool) {
    static const std::string alphabet = "/\\?#@:[]%.0123456789xX aA\t\n\x01\xC3\xA9\xE2\x80\x8D\xF0\x9F\x98\x80\xFF|^{}";
    // Each call copies one pool entry and applies 1 to 4 edits to it (rounds = 1 + rng() % 4).
    std::string s = pool[rng() % pool.size()];
    int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        // pos may equal s.size(), so the insert and splice edits can append at the end; the erase,
        // overwrite and self-copy edits need an existing byte and so check pos < s.size().
        size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
            case 1:
                // std::string::erase clamps its count to the bytes that remain, so removing up to
                // 3 bytes near the end never overruns.
                if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 3);
                break;
            case 2:
                // Any byte value from 0 to 255 can land here, including bytes outside the alphabet
                // and bytes that break UTF-8.
                if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
                break;
            case 3: {  // splice with another seed
                const std::string& o = pool[rng() % pool.size()];
                size_t from = o.empty() ? 0 : rng() % o.size();
                // substr clamps its length to what remains of o, so a splice of 0 to 15 bytes from
                // a random offset never reads past o.
                s.insert(pos, o.substr(from, rng() % 16));
                break;
            }
            case 4:
                // Copies up to 7 bytes starting at pos and inserts them at pos, so a short run is
                // doubled in place.
                if (!s.empty() && pos < s.size()) s.insert(pos, s.substr(pos, rng() % 8));
                break;
            default: {  // fully random short text
                // The length runs from 0 to 23, so empty inputs are produced as well.
                std::string t(rng() % 24, '\0');
                for (char& ch : t) ch = alphabet[rng() % alphabet.size()];
                s = t;
                break;
            }
        }
    }
    return s;
}

}  // namespace

TEST(UrlFuzz, RandomInputsKeepTheInvariants) {
    auto pool = seeds();
    std::vector<Url> bases;
    for (const auto& s : pool)
        if (auto u = Url::parse(s)) bases.push_back(*u);
    ASSERT_FALSE(bases.empty());
    std::mt19937 rng(20240611);
    const int kIterations = 300000;
    int accepted = 0, violations = 0;
    for (int i = 0; i < kIterations; ++i) {
        std::string input = mutate(rng, pool);
        // About half the inputs are parsed against a random base and half are parsed alone.
        const Url* base = (rng() % 2) ? &bases[rng() % bases.size()] : nullptr;
        auto r = Url::parse(input, base);
        if (!r) {
            // Every rejection must carry a non-empty error text.
            EXPECT_FALSE(r.error().empty());
            continue;
        }
        ++accepted;
        const Url& u = *r;
        auto again = Url::parse(u.href());
        // The checks are that href re-parses to the same href, that href starts with the scheme,
        // and that stripping the query and fragment never makes href longer.
        bool ok = again && again->href() == u.href() && u.href().compare(0, u.scheme().size(), u.scheme()) == 0 &&
                  u.without_query_and_fragment().href().size() <= u.href().size();
        // Only the first 20 violations get a detailed message, but violations still counts every
        // one for the check at the end.
        if (!ok && ++violations <= 20)
            ADD_FAILURE() << "input " << shell::Json(input).dump() << " base "
                          << (base ? shell::Json(base->href()).dump() : "none") << " gave " << u.href()
                          << (again ? " which re-parses as " + again->href() : " which does not parse: " + again.error());
        (void)u.origin();
        (void)u.query_pairs();
    }
    EXPECT_EQ(violations, 0);
    // At least a tenth of the inputs (30000 of 300000) must be accepted, so the round-trip checks
    // do not pass with almost nothing tested.
    EXPECT_GT(accepted, kIterations / 10);
}

TEST(UrlFuzz, RandomPatternsNeverCrash) {
    std::vector<std::string> pool = {"https://*.example/:a/*?q=:b#:c", "http://127.0.0.1:*", "/foo/:bar(\\d+)?",
                                     "{a:b}?", "(a(?:b)c)+", ":x*", "\\:{}()*+?", "https://[::1]:8080/*"};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s = mutate(rng, pool);
        // A failed compile is allowed here, because only crashes count as failures. On success,
        // test() and exec() both run, and exec() gets the mutated pattern text itself as its
        // input.
        auto p = UrlPattern::compile(s, std::string_view("https://base.example/dir/"));
        if (!p) continue;
        (void)p->test("https://base.example/dir/x?y#z");
        (void)p->exec(s, std::string_view("https://base.example/"));
    }
}
