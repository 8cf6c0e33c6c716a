// SPDX-License-Identifier: MIT
// The dates of --since and --until.
#include "filters.h"

#include <gtest/gtest.h>

#include "log_reader.h"

namespace {

// Checks how a date text becomes seconds since 1970-01-01: days times 86400 plus the time of day.
// With the flag set, a bare date means its last second, day + 86399, while a text with a time
// keeps that time.
TEST(Filters, Dates) {
    const int64_t day = nubo::logread::days_from_civil(2026, 12, 23) * 86400;
    EXPECT_EQ(nubolog::parse_date("2026-12-23", false), day);
    EXPECT_EQ(nubolog::parse_date("2026-12-23", true), day + 86399);
    EXPECT_EQ(nubolog::parse_date("2026-12-23T08:30", true), day + 8 * 3600 + 30 * 60);
    EXPECT_EQ(nubolog::parse_date("2026-12-23 08:30:15", false), day + 8 * 3600 + 30 * 60 + 15);
    // 2024 is a leap year; 2026 is not.
    EXPECT_EQ(nubolog::parse_date("2024-02-29", false),
              nubo::logread::days_from_civil(2024, 2, 29) * 86400);
    for (const char* bad : {"2026-02-29", "2026-13-01", "2026-12-23T24:00", "2026-12-23T08",
                            "23.12.2026", "2026-12-23T08:30:15Z", ""})
        EXPECT_FALSE(nubolog::parse_date(bad, false)) << bad;
}

}  // namespace
