// SPDX-License-Identifier: MIT
// A quick comparison of labels, for the commands that look at every label of every report.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace nubolog {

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

}  // namespace nubolog
