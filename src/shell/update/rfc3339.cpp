/*
 * Checks that a string is an RFC 3339 date-time, without producing a value. A Reader cursor walks
 * the text left to right, and each field is read with a fixed digit count and range-checked at
 * once. The first fault found is therefore the one reported, with a message naming the field. The
 * day's upper bound is taken from the year and month already read. A fraction of the seconds is
 * optional, and the text must end exactly after the zone offset.
 */
#include "shell/update/rfc3339.h"

#include <string>

namespace shell::update {

namespace {

// A cursor over the text; `i` advances only past input that was accepted.
struct Reader {
    std::string_view s;
    size_t i = 0;

    Result<int> digits(size_t n, const char* what) {
        // Bounds are checked before any digit is read, so a short text reports the field it ended
        // in.
        if (i + n > s.size()) return err(std::string("premature end of input in the ") + what);
        int v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return err(std::string("a digit was expected in the ") + what);
            // At most four digits are read, so v stays at or below 9999.
            v = v * 10 + (c - '0');
        }
        i += n;
        return v;
    }

    Result<void> expect(char c, const char* where) {
        if (i >= s.size()) return err(std::string("premature end of input ") + where);
        if (s[i] != c) return err(std::string("'") + c + "' was expected " + where);
        ++i;
        return {};
    }
};

// For example, month 13 gives "the month 13 is out of range (1 to 12)".
Result<void> range(int v, int lo, int hi, const char* what) {
    if (v < lo || v > hi)
        return err(std::string("the ") + what + " " + std::to_string(v) + " is out of range (" + std::to_string(lo) +
                   " to " + std::to_string(hi) + ")");
    return {};
}

int days_in_month(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so days_in_month(1900, 2) is 28.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // m must be 1 to 12; check_rfc3339 range-checks the month before calling this.
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

// Returns early with the error text of any failed Result, rebuilt as this function's return type.
#define QV_TRY(expr)                           \
    do {                                       \
        if (auto r_ = (expr); !r_) return err(r_.error()); \
    } while (0)

Result<void> check_rfc3339(std::string_view text) {
    Reader r{text};
    // Any four digits are taken as the year; it has no range check.
    auto year = r.digits(4, "year");
    if (!year) return err(year.error());
    QV_TRY(r.expect('-', "after the year"));
    auto month = r.digits(2, "month");
    if (!month) return err(month.error());
    QV_TRY(range(*month, 1, 12, "month"));
    QV_TRY(r.expect('-', "after the month"));
    auto day = r.digits(2, "day");
    if (!day) return err(day.error());
    // "2023-02-29" fails here, since 2023 is not a leap year and the range is 1 to 28.
    QV_TRY(range(*day, 1, days_in_month(*year, *month), "day"));
    if (r.i >= text.size()) return err("premature end of input: the time is missing");
    // RFC 3339 allows a lower-case "t" and, in its note, a blank.
    char t = text[r.i];
    if (t != 'T' && t != 't' && t != ' ') return err("'T' was expected between the date and the time");
    ++r.i;
    auto hour = r.digits(2, "hour");
    if (!hour) return err(hour.error());
    QV_TRY(range(*hour, 0, 23, "hour"));
    QV_TRY(r.expect(':', "after the hour"));
    auto minute = r.digits(2, "minute");
    if (!minute) return err(minute.error());
    QV_TRY(range(*minute, 0, 59, "minute"));
    QV_TRY(r.expect(':', "after the minute"));
    auto second = r.digits(2, "second");
    if (!second) return err(second.error());
    QV_TRY(range(*second, 0, 60, "second"));  // 60: a leap second
    // The fraction may have any number of digits, at least one, and its value is not checked.
    if (r.i < text.size() && text[r.i] == '.') {
        ++r.i;
        size_t start = r.i;
        while (r.i < text.size() && text[r.i] >= '0' && text[r.i] <= '9') ++r.i;
        if (r.i == start) return err("digits were expected after the decimal point of the seconds");
    }
    if (r.i >= text.size()) return err("premature end of input: the time zone offset is missing");
    char z = text[r.i];
    if (z == 'Z' || z == 'z') {
        ++r.i;
    } else if (z == '+' || z == '-') {
        ++r.i;
        auto oh = r.digits(2, "offset hours");
        if (!oh) return err(oh.error());
        // The offset is range-checked like a time: hours 0 to 23, minutes 0 to 59.
        QV_TRY(range(*oh, 0, 23, "offset hour"));
        QV_TRY(r.expect(':', "in the time zone offset"));
        auto om = r.digits(2, "offset minutes");
        if (!om) return err(om.error());
        QV_TRY(range(*om, 0, 59, "offset minute"));
    } else {
        return err("a time zone offset (Z, +hh:mm or -hh:mm) was expected");
    }
    // The whole text must be consumed, so "2024-01-01T00:00:00Z " with a trailing blank is
    // refused.
    if (r.i != text.size()) return err("trailing characters after the date-time");
    return {};
}

#undef QV_TRY

}  // namespace shell::update
