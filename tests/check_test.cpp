// SPDX-License-Identifier: MIT
// The check command's thresholds and durations.
#include "check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using nubolog::parse_duration;
using nubolog::parse_range;

// Each range with values on, just inside and just outside each of its ends: whether the
// value calls for the alert.
TEST(CheckRange, AlertsAtEachBoundary) {
    struct Case {
        const char* range;
        std::vector<std::pair<double, bool>> values;
    } cases[] = {
        // "10": outside 0 to 10.
        {"10", {{-0.5, true}, {0, false}, {0.5, false}, {10, false}, {10.5, true}}},
        // "10:": below 10.
        {"10:", {{9.99, true}, {10, false}, {1e9, false}}},
        // "~:10": above 10, nothing below.
        {"~:10", {{-1e9, false}, {10, false}, {10.01, true}}},
        // "10:20": outside 10 to 20.
        {"10:20", {{9.9, true}, {10, false}, {15, false}, {20, false}, {20.1, true}}},
        // "@10:20": inside 10 to 20, ends included.
        {"@10:20", {{9.9, false}, {10, true}, {15, true}, {20, true}, {20.1, false}}},
        // Negative ends, as for levels in dBm.
        {"-30:-10", {{-30.5, true}, {-30, false}, {-10, false}, {-9.5, true}}},
        {"-25:", {{-25.1, true}, {-25, false}, {0, false}}},
        {"@~:-35", {{-40, true}, {-35, true}, {-34.9, false}}},
        {"@5", {{-0.1, false}, {0, true}, {5, true}, {5.1, false}}},
        {"0:0", {{-0.1, true}, {0, false}, {0.1, true}}},
        {"+1.5:2.5e1", {{1.4, true}, {1.5, false}, {25, false}, {25.1, true}}},
    };
    for (const Case& c : cases) {
        auto r = parse_range(c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->text, c.range);
        for (auto [value, alert] : c.values)
            EXPECT_EQ(r->alerts(value), alert) << c.range << " at " << value;
    }
}

TEST(CheckRange, TextsThatAreNoRange) {
    for (const char* text :
         {"",      "@",   ":",   "~",   "~:",  "@~",  "20:10", "@20:10", "ten",  "10:x",
          "1:2:3", "10 ", " 10", "++1", "nan", "inf", "~:inf", "1e999",  "10:~", "@@1"})
        EXPECT_FALSE(parse_range(text)) << "'" << text << "'";
}

TEST(CheckDuration, UnitsAndErrors) {
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        {"90s", 90}, {"30m", 1800}, {"2h", 7200}, {"1d", 86400}, {"0s", 0},
        {"45", 45},  {"", {}},      {"s", {}},    {"1w", {}},    {"1.5h", {}},
        {"-1h", {}}, {"1 h", {}},   {"h1", {}},   {"2hh", {}},   {"1234567890123s", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;
}

}  // namespace
