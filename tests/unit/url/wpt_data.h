// Loading the web-platform-tests data files in place.
#pragma once

#include "shell/base/json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace qv_test {

// The conformance data are read in place from the folder beside the checkout,
// never copied into it. Without that folder a conformance test is skipped with
// one line naming it; QV_REQUIRE_CONFORMANCE (set by CI) makes that a failure.
inline std::string conformance_dir() {
    return std::filesystem::path(QV_CONFORMANCE_DIR).lexically_normal().string();
}

inline bool conformance_required() {
    const char* v = std::getenv("QV_REQUIRE_CONFORMANCE");
    return v && *v && std::string_view(v) != "0";
}

// True when the data can be looked for: a file named by one of the variables,
// or the conformance folder present.
inline bool conformance_available(std::initializer_list<const char*> envs) {
    for (const char* e : envs)
        if (const char* v = std::getenv(e); v && *v) return true;
    std::error_code ec;
    return std::filesystem::is_directory(QV_CONFORMANCE_DIR, ec);
}

inline std::string missing_conformance_text() {
    return "conformance tests skipped: they need the folder " + conformance_dir() +
           " (absent); QV_REQUIRE_CONFORMANCE=1 makes this a failure";
}

// The same when the data are required: a failure, and said as one.
inline std::string missing_required_conformance_text() {
    return "conformance data missing: the folder " + conformance_dir() +
           " is absent, and QV_REQUIRE_CONFORMANCE=1 makes that a failure";
}

// The data path: the environment variable, else the conformance folder.
inline std::string wpt_path(const char* env, const char* file) {
    if (const char* v = std::getenv(env); v && *v) return v;
    return std::string(QV_CONFORMANCE_DIR) + "/wpt/" + file;
}

// The files hold lone UTF-16 surrogates in "\u" escapes, which a page sees as
// U+FFFD once they become a USVString; nlohmann refuses them, so they are
// rewritten to "\uFFFD" before parsing.
inline std::string replace_lone_surrogates(const std::string& text) {
    auto hex4 = [&](size_t i, unsigned& v) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        v = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
            char c = text[k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return true;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {  // keep other escapes whole ("\\u")
            out.append(text, i, 2);
            i += 2;
            continue;
        }
        unsigned v, w;
        if (hex4(i, v) && v >= 0xD800 && v <= 0xDFFF) {
            if (v <= 0xDBFF && hex4(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
                out.append(text, i, 12);
                i += 12;
            } else {
                out += "\\uFFFD";
                i += 6;
            }
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

inline std::optional<shell::Json> load_wpt(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    try {
        return shell::Json::parse(replace_lone_surrogates(ss.str()));
    } catch (const shell::Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace qv_test

// First statement of a conformance test: skips it (or fails it, when required)
// without the data folder.
#define QV_NEEDS_CONFORMANCE_DATA(...)                                                         \
    do {                                                                                       \
        if (!qv_test::conformance_available({__VA_ARGS__})) {                                  \
            if (qv_test::conformance_required()) FAIL() << qv_test::missing_required_conformance_text(); \
            GTEST_SKIP() << qv_test::missing_conformance_text();                               \
        }                                                                                      \
    } while (0)
