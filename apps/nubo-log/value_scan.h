// SPDX-License-Identifier: MIT
// A value's number and unit in one look, for the commands that read every value of every
// report: the same results as number_of() and unit_of_number() (numbers.h), quicker for
// the plain whole numbers that most values are ("044", "-19 dBm", "28800/28800"); and a
// quick comparison of labels.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "numbers.h"

namespace nubolog {

struct Scanned {
    std::optional<double> number;
    std::string_view unit;  // "" when there is no number or no unit
};

// Whether two labels are the same, for the label a report most likely has at a place:
// eight bytes at a time, without a call into the library for a label of twenty bytes.
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline Scanned scan_value(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return {};
    uint64_t n = 0;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 15)
        n = n * 10 + static_cast<uint64_t>(s[i++] - '0');
    const bool more = i < s.size();
    // A time, a decimal fraction or a very long number: the general rules.
    if (more && ((s[i] >= '0' && s[i] <= '9') || s[i] == ':' ||
                 (s[i] == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9'))) {
        Scanned out{number_of(s), {}};
        if (out.number) out.unit = unit_of_number(s);
        return out;
    }
    Scanned out{negative ? -static_cast<double>(n) : static_cast<double>(n), {}};
    while (i < s.size() && s[i] == ' ') ++i;
    std::string_view unit = s.substr(i);
    if (unit.empty() || unit.size() > 6) return out;
    for (char c : unit)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '%')) return out;
    out.unit = unit;
    return out;
}

}  // namespace nubolog
