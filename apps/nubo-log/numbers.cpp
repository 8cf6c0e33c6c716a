// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <charconv>
#include <cmath>

namespace nubolog {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

size_t digits_from(std::string_view s, size_t i) {
    while (i < s.size() && digit(s[i])) ++i;
    return i;
}

// "h:mm:ss" at the start of `s` (after the sign): its length, or 0.
size_t clock_length(std::string_view s, size_t i) {
    size_t h = digits_from(s, i);
    if (h == i || h + 6 > s.size() || s[h] != ':' || !digit(s[h + 1]) || !digit(s[h + 2]) ||
        s[h + 3] != ':' || !digit(s[h + 4]) || !digit(s[h + 5]))
        return 0;
    if (h + 6 < s.size() && digit(s[h + 6])) return 0;
    return h + 6 - i;
}

}  // namespace

std::optional<double> number_of(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i >= s.size() || !digit(s[i])) return std::nullopt;

    if (size_t n = clock_length(s, i)) {
        std::string_view t = s.substr(i, n);
        size_t colon = t.find(':');
        double hours = 0;
        std::from_chars(t.data(), t.data() + colon, hours);
        double seconds = hours * 3600 + ((t[colon + 1] - '0') * 10 + (t[colon + 2] - '0')) * 60 +
                         (t[colon + 4] - '0') * 10 + (t[colon + 5] - '0');
        if (!std::isfinite(seconds)) return std::nullopt;
        return negative ? -seconds : seconds;
    }

    size_t end = digits_from(s, i);
    if (end + 1 < s.size() && s[end] == '.' && digit(s[end + 1])) end = digits_from(s, end + 1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + end, v, std::chars_format::fixed);
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return negative ? -v : v;
}

std::string unit_of(std::string_view s) {
    if (!number_of(s)) return "";
    return std::string(unit_of_number(s));
}

std::string_view unit_of_number(std::string_view s) {
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (clock_length(s, i)) return "s";
    i = digits_from(s, i);
    if (i + 1 < s.size() && s[i] == '.' && digit(s[i + 1])) i = digits_from(s, i + 1);
    while (i < s.size() && s[i] == ' ') ++i;
    std::string_view unit = s.substr(i);
    if (unit.empty() || unit.size() > 6) return "";
    for (char c : unit)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '%')) return "";
    return unit;
}

}  // namespace nubolog
