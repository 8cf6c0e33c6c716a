// SPDX-License-Identifier: MIT
// A value's numbers read quickly give what their digits give, for every kind of value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "numbers.h"

namespace {

// Each text is parsed once, then every number in it is read two ways, through value() and through
// strtod on what put() writes, and the two must agree.
TEST(ValueScan, NumbersAreTheirDigits) {
    // The long digit runs straddle the precision of a double: whole numbers are exact up to 2^53 =
    // 9007199254740992, so the 16-digit sample still fits while the 20-digit one has to be
    // rounded.
    const char* const values[] = {"044",
                                  "-19 dBm",
                                  "+3 dB",
                                  "-0",
                                  "28800/28800",
                                  "3429",
                                  "1959 Hz",
                                  "12 ms",
                                  "37.9 dB",
                                  "00:14:07",
                                  "1:02:03",
                                  "-00:00:05",
                                  "12:3",
                                  "12.",
                                  "12.x",
                                  "12 .5",
                                  "7%",
                                  "5 dBmWatt",
                                  "5 dB m",
                                  "5dB",
                                  "123456789012345",
                                  "1234567890123456",
                                  "12345678901234567890 Hz",
                                  "Not Reported",
                                  "",
                                  "-",
                                  "+",
                                  "- 5",
                                  "V.34",
                                  "3.1:1",
                                  "0x1F",
                                  "1e5",
                                  "  7",
                                  "8 "};
    for (const char* text : values) {
        SCOPED_TRACE(std::string("value \"") + text + "\"");
        const auto m = nubolog::measure_of(text);
        // A text that yields no measure is skipped, so this test does not pin down which samples
        // are accepted.
        if (!m) continue;
        // The quick reading of whole numbers gives what the digits written out give.
        for (int k = 0; k < m->count(); ++k) {
            // A fresh string for each k keeps the digits of an earlier number out of this one.
            std::string digits;
            m->put(k, digits);
            const double v = m->value(k);
            // The comparison is exact, with no tolerance, so a last-bit rounding difference fails.
            EXPECT_EQ(v, std::strtod(digits.c_str(), nullptr));
            // Since -0.0 == 0.0, the check above cannot notice a lost sign on "-0"; signbit can.
            // The text's first character sets the sign expected of every k.
            EXPECT_EQ(std::signbit(v), text[0] == '-');
        }
    }
}

}  // namespace
