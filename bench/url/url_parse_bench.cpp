// Parses every input of urltestdata.json many times (bases parsed beforehand)
// and prints the mean time of one parse.
//   url_parse_bench [urltestdata.json] [rounds]
#include "shell/url/url.h"
#include "shell/base/json.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lone surrogate escapes, which nlohmann refuses, become U+FFFD.
std::string replace_lone_surrogates(const std::string& t) {
    std::string out;
    auto hex4 = [&](size_t i, unsigned& v) {
        if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return false;
        v = static_cast<unsigned>(std::strtoul(t.substr(i + 2, 4).c_str(), nullptr, 16));
        return true;
    };
    for (size_t i = 0; i < t.size();) {
        if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] != 'u') {
            out.append(t, i, 2);
            i += 2;
            continue;
        }
        unsigned v, w;
        if (hex4(i, v) && v >= 0xD800 && v <= 0xDFFF) {
            if (v <= 0xDBFF && hex4(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
                out.append(t, i, 12);
                i += 12;
            } else {
                out += "\\uFFFD";
                i += 6;
            }
            continue;
        }
        out.push_back(t[i++]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "";
    if (path.empty()) {
        const char* env = std::getenv("QV_URLTESTDATA");
        // The data file comes from the first argument, then a non-empty QV_URLTESTDATA, then the
        // build's conformance folder.
        path = env && *env ? env : QV_CONFORMANCE_DIR "/wpt/urltestdata.json";
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "[quorvale] cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    shell::Json data;
    try {
        data = shell::Json::parse(replace_lone_surrogates(ss.str()));
    } catch (const shell::Json::exception& e) {
        std::fprintf(stderr, "[quorvale] %s\n", e.what());
        return 1;
    }
    struct Case {
        std::string input;
        std::optional<shell::url::Url> base;
    };
    std::vector<Case> cases;
    for (const auto& c : data) {
        if (!c.is_object()) continue;
        // Bases are parsed here, once, so the timed loop measures only the input parses. A base
        // that fails to parse leaves the case without a base.
        Case k{c["input"].get<std::string>(), std::nullopt};
        if (c.contains("base") && c["base"].is_string())
            if (auto b = shell::url::Url::parse(c["base"].get<std::string>())) k.base = *b;
        cases.push_back(std::move(k));
    }
    size_t sink = 0;
    auto run = [&](int n) {
        for (int r = 0; r < n; ++r)
            for (const Case& c : cases) {
                auto u = shell::url::Url::parse(c.input, c.base ? &*c.base : nullptr);
                // Adds the href length, or 1 for a failed parse; the sum is printed as the
                // checksum, so every parse's result reaches the output.
                sink += u ? u->href().size() : 1;
            }
    };
    run(50);  // warm-up
    auto t0 = std::chrono::steady_clock::now();
    run(rounds);
    auto t1 = std::chrono::steady_clock::now();
    // With 2000 rounds over 800 cases, the elapsed time is divided by 1,600,000 parses.
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / (double(rounds) * cases.size());
    std::printf("%zu inputs x %d rounds: %.1f ns per parse (checksum %zu)\n", cases.size(), rounds, ns, sink);
    return 0;
}
