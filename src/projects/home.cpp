#include "projects/home.h"

#include "shell/base/utf8.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qv::projects {

namespace {

// A variable counts only when it is set, valid UTF-8 and not empty.
const char* usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || !shell::is_valid_utf8(v)) return nullptr;
    return v;
}

}  // namespace

shell::Result<std::string> dirs_home() {
    if (const char* h = usable_env("HOME")) return std::string(h);
    if (const char* h = usable_env("USERPROFILE")) return std::string(h);
    return shell::err("Couldn't resolve $HOME / %USERPROFILE%.");
}

std::string iso_from_unix_seconds(int64_t seconds) {
    // Civil-from-days on non-negative numbers only, so every division truncates
    // the same way; a clock before the epoch reads as the epoch.
    const uint64_t s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
    const uint64_t d = s % 86400;
    const uint64_t hh = d / 3600, mi = (d % 3600) / 60, ss = d % 60;

    const uint64_t z = s / 86400 + 719468;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - 146097 * era;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

    char buf[64];
    std::snprintf(buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02lluZ", static_cast<unsigned long long>(year),
                  static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                  static_cast<unsigned long long>(hh), static_cast<unsigned long long>(mi),
                  static_cast<unsigned long long>(ss));
    return buf;
}

std::string chrono_now_iso() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // duration_cast truncates toward zero; a pre-epoch clock is clamped anyway.
    return iso_from_unix_seconds(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace qv::projects
