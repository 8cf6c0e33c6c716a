// SPDX-License-Identifier: MIT
#include "filters.h"

#include <charconv>

namespace nubolog {

namespace {

// Parses dates of fixed layout into seconds, checking each group of digits by position and range
// before the sum is made.
bool number(std::string_view s, size_t at, size_t len, unsigned& out) {
    if (at + len > s.size()) return false;
    for (size_t i = at; i < at + len; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data() + at, s.data() + at + len, out);
    return true;
}

bool leap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

std::optional<int64_t> parse_date(std::string_view s, bool end_of_day) {
    unsigned y, m, d, hh = 0, mm = 0, ss = 0;
    if (!number(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !number(s, 5, 2, m) || s[7] != '-' ||
        !number(s, 8, 2, d))
        return std::nullopt;
    static const unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The leap test adds 0 or 1 to the table's 28 for February: 29 passes in 2024 and 2000, but
    // not in 1900.
    if (m < 1 || m > 12 || d < 1 || d > kDaysIn[m - 1] + (m == 2 && leap(y))) return std::nullopt;
    bool timed = s.size() > 10;
    if (timed) {
        if ((s[10] != 'T' && s[10] != ' ') || !number(s, 11, 2, hh) || s.size() < 16 ||
            s[13] != ':' || !number(s, 14, 2, mm))
            return std::nullopt;
        // Past the minutes only the full 19 characters will do, so a trailing zone or fraction is
        // refused.
        if (s.size() > 16 && (s.size() != 19 || s[16] != ':' || !number(s, 17, 2, ss)))
            return std::nullopt;
        if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    } else if (end_of_day) {
        hh = 23;
        mm = 59;
        ss = 59;
    }
    // No time zone is applied. A bare date with end_of_day adds 86399 seconds to the day's start.
    return nubo::logread::days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

}  // namespace nubolog
