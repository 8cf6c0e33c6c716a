// SPDX-License-Identifier: MIT
// The quick scan of a value gives what the general rules give, for every kind of value.
#include "value_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Runs a fixed table of strings through scan_value and through number_of and unit_of_number, then
// compares the results. No expected results are written down: the latter two act as the reference,
// so a change to them also changes what scan_value must return.
TEST(ValueScan, AgreesWithTheGeneralRules) {
    // Near neighbours probe the edges of the syntax, such as "12.", "12.x" and "12 .5", or "5dB"
    // and "5 dB m". Long digit runs have 15, 16 and 20 digits; the last exceeds the signed 64-bit
    // maximum, about 9.22e18.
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
        // Names the current string in failure messages, since the assertions are shared by the
        // whole table.
        SCOPED_TRACE(std::string("value \"") + text + "\"");
        const nubolog::Scanned s = nubolog::scan_value(text);
        const auto n = nubolog::number_of(text);
        // Must be fatal: the comparisons below dereference both optionals, which is undefined if
        // one is empty.
        ASSERT_EQ(s.number.has_value(), n.has_value());
        // With no number on either side, the unit is not compared.
        if (!n) continue;
        EXPECT_EQ(*s.number, *n);
        // Equality cannot tell -0.0 from 0.0, so an input like "-0" needs its sign compared
        // separately.
        EXPECT_EQ(std::signbit(*s.number), std::signbit(*n));
        EXPECT_EQ(s.unit, nubolog::unit_of_number(text));
    }
}

}  // namespace
