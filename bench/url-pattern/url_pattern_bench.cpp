// Compiles URL patterns made of wildcard runs (the fuzzer's slow inputs and
// families around them) and matches each against a few short URLs, printing
// the slowest compile-and-match. Before the parts matcher, std::regex took
// seconds to minutes on some of them.
//   url_pattern_bench [max_run]
#include "shell/url/url_pattern.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    const int max_run = argc > 1 ? std::atoi(argv[1]) : 40;
    std::vector<std::string> patterns = {std::string(14, '*') + "c:-foo", "****:****29", std::string(21, '*') + "8",
                                         // A pattern's own expression that backtracks exponentially: std::regex
                                         // under its step budget.
                                         "https://base.example/((a+)+)b", "https://base.example/(a*)*b"};
    const char* tails[] = {"", "8", "c:-foo", ":", "29", "/", "/a/*", ".", "?*", "#*", ":*@*", "{*}?", "{*}+", "(.*)"};
    for (int run = 1; run <= max_run; run += (run < 8 ? 1 : 7))
        for (const char* tail : tails) {
            patterns.push_back(std::string(run, '*') + tail);
            patterns.push_back("https://" + std::string(run, '*') + ".example/" + std::string(run, '*') + tail);
            patterns.push_back(std::string(run, '*') + ":" + std::string(run, '*') + "/" + tail);
        }
    const std::vector<std::string> urls = {"https://base.example/dir/x?y#z", "c:-foo",
                                           "https://a.b.example/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa8",
                                           "http://127.0.0.1:29/" + std::string(200, 'a') + "!",
                                           "https://base.example/" + std::string(40, 'a')};
    double worst = 0, total = 0;
    std::string worst_pattern;
    int compiled = 0, regex_paths = 0;
    for (const auto& p : patterns) {
        auto t0 = Clock::now();
        auto c = shell::url::UrlPattern::compile(p, std::string_view("https://base.example/dir/"));
        int matches = 0;
        if (c) {
            ++compiled;
            if (c->uses_regex_engine()) ++regex_paths;
            for (const auto& u : urls) matches += c->exec(u).has_value();
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        total += ms;
        if (ms > worst) {
            worst = ms;
            worst_pattern = p;
        }
        (void)matches;
    }
    std::printf("%zu patterns (%d compiled, %d with a std::regex component), %zu URLs each\n", patterns.size(), compiled,
                regex_paths, urls.size());
    std::printf("slowest compile + match of every URL: %.3f ms (%s)\n", worst, worst_pattern.c_str());
    std::printf("mean: %.3f ms\n", total / static_cast<double>(patterns.size()));
    return 0;
}
