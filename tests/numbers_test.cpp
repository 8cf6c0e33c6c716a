// SPDX-License-Identifier: MIT
// Reading values whole as measurements, and the type and names of a label's columns.
#include "numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using nubolog::ColumnType;
using nubolog::measure_of;

// A measurement's numbers as written out, "" when the value is none.
std::string numbers(std::string_view value) {
    auto m = measure_of(value);
    if (!m) return "";
    std::string out;
    for (int k = 0; k < m->count(); ++k) {
        if (k) out += ',';
        m->put(k, out);
    }
    return out + " [" + std::string(m->unit) + "]" + (m->integer ? " whole" : "");
}

TEST(Measure, ValuesReadWhole) {
    struct Case {
        const char* value;
        const char* numbers;
    };
    const Case cases[] = {
        {"-21 dBm", "-21 [dBm] whole"},
        {"044", "44 [] whole"},
        {"000", "0 [] whole"},
        {"+5 dB", "5 [dB] whole"},
        {"35.50 dB", "35.50 [dB]"},
        {"12ms", "12 [ms] whole"},
        {"85%", "85 [%] whole"},
        {"31200/28800", "31200,28800 [] whole"},
        {"2400/1200 bps", "2400,1200 [bps] whole"},
        {"00:14:07", "847 [s] whole"},
        {"123:00:05", "442805 [s] whole"},
        {"-0:01:00", "-60 [s] whole"},
        // Not a measurement: more after the number, no digits, a unit too long or not a word.
        {"3.1:1", ""},
        {"12 ms late", ""},
        {"V.34", ""},
        {"Not Reported", ""},
        {"", ""},
        {"-", ""},
        {"5.", ""},
        {"1/", ""},
        {"12 Kilohertz", ""},
        {"00:14:7", ""},
        {"00:99:99", ""},
        {"00:60:00", ""},
        {"1:00:60", ""},
        {"00:59:59", "3599 [s] whole"},
        {"1:00:00:00", ""},
        {"1234567890123:00:00", ""},  // more hours than any call lasts
        {"1e5", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(numbers(c.value), c.numbers) << c.value;
    // Three hundred digits still make a number; more do not.
    EXPECT_TRUE(measure_of(std::string(300, '9')));
    EXPECT_FALSE(measure_of(std::string(301, '9')));
    EXPECT_EQ(measure_of("35.5 dB")->value(0), 35.5);
    EXPECT_EQ(measure_of("-19 dBm")->whole(0), -19);
    EXPECT_FALSE(measure_of("35.5 dB")->whole(0));
    // Whole numbers as far as 64 bits reach, and no further.
    EXPECT_EQ(measure_of("9223372036854775807")->whole(0), INT64_MAX);
    EXPECT_EQ(measure_of("-9223372036854775808")->whole(0), INT64_MIN);
    EXPECT_FALSE(measure_of("9223372036854775808")->whole(0));
    EXPECT_FALSE(measure_of("99999999999999999999")->whole(0));
}

// Whether a column's numbers come back exactly from SQLite's INTEGER (whole numbers) or
// REAL (others): else they are kept as text.
TEST(Measure, ColumnsThatFitBinaryNumbers) {
    struct Case {
        std::vector<const char*> values;
        bool fits;
    };
    const Case cases[] = {
        {{"1", "9223372036854775807", "-9223372036854775808"}, true},
        {{"1", "99999999999999999999"}, false},
        {{"9223372036854775808/1"}, false},
        {{"35.5 dB", "123456789012.345 dB"}, true},
        {{"35.5 dB", "1234567890.123456 dB"}, false},
        {{"0.5", "99999999999999999999"}, false},
        {{"00:14:07", "99:59:59"}, true},
    };
    for (const Case& c : cases) {
        for (size_t cut = 0; cut <= c.values.size(); ++cut) {
            ColumnType whole, before, after;
            for (size_t k = 0; k < c.values.size(); ++k) {
                whole.add(c.values[k]);
                (k < cut ? before : after).add(c.values[k]);
            }
            before.merge(after);
            EXPECT_TRUE(whole.numeric()) << c.values[0];
            EXPECT_EQ(whole.fits_binary(), c.fits) << c.values[0] << " " << c.values.back();
            EXPECT_EQ(before.fits_binary(), c.fits) << c.values[0] << " cut at " << cut;
        }
    }
}

TEST(Measure, ColumnTypesAndNames) {
    struct Case {
        const char* label;
        std::vector<const char*> values;
        ColumnType::Kind kind;
        bool integer;
        std::vector<std::string> names;
    };
    using K = ColumnType::Kind;
    const Case cases[] = {
        {"Receive Level",
         {"-21 dBm", "Not Reported", "", "-19 dBm"},
         K::number,
         true,
         {"Receive Level (dBm)"}},
        {"Signal to Noise", {"35 dB", "35.5 dB"}, K::number, false, {"Signal to Noise (dB)"}},
        {"Receive Level (dBm)", {"-21 dBm"}, K::number, true, {"Receive Level (dBm)"}},
        {"Connect Rate (Tx/Rx)",
         {"31200/28800"},
         K::pair,
         true,
         {"Connect Rate (Tx)", "Connect Rate (Rx)"}},
        {"(Tx/Rx)", {"1/2"}, K::pair, true, {"(Tx)", "(Rx)"}},
        {"Speeds", {"1/2"}, K::pair, true, {"Speeds 1", "Speeds 2"}},
        {"Rate (bps)", {"1/2"}, K::pair, true, {"Rate (bps) 1", "Rate (bps) 2"}},
        {"Call Duration", {"00:14:07"}, K::clock, true, {"Call Duration (s)"}},
        // Text: two units, two shapes, a word among numbers, nothing but "Not Reported".
        {"Round Trip Delay", {"12 ms", "1 s"}, K::text, true, {"Round Trip Delay"}},
        {"Rate", {"2400", "1200/75"}, K::text, true, {"Rate"}},
        {"Near Echo Loss", {"43 dB", "too weak"}, K::text, true, {"Near Echo Loss"}},
        {"Nothing Said", {"Not Reported", "No data returned"}, K::text, true, {"Nothing Said"}},
        // "No data returned", nubo's word for an empty answer, is no value.
        {"Far Echo Loss",
         {"43 dB", "No data returned", "40 dB"},
         K::number,
         true,
         {"Far Echo Loss (dB)"}},
        // Only valid times are durations: minutes and seconds below 60.
        {"Call Duration", {"00:99:99"}, K::text, true, {"Call Duration"}},
        {"Call Duration", {"00:59:59", "00:60:00"}, K::text, true, {"Call Duration"}},
    };
    for (const Case& c : cases) {
        ColumnType type;
        for (const char* v : c.values) type.add(v);
        EXPECT_EQ(type.kind(), c.kind) << c.label;
        if (type.numeric()) {
            EXPECT_EQ(type.integer(), c.integer) << c.label;
        }
        EXPECT_EQ(nubolog::column_names(c.label, type), c.names) << c.label;
        // The values read in two parts (as threads read batches of a log) and the two
        // types merged: the same type, wherever the cut falls.
        for (size_t cut = 0; cut <= c.values.size(); ++cut) {
            ColumnType before, after;
            for (size_t k = 0; k < c.values.size(); ++k)
                (k < cut ? before : after).add(c.values[k]);
            before.merge(after);
            EXPECT_EQ(before.kind(), type.kind()) << c.label << " cut at " << cut;
            if (type.numeric()) {
                EXPECT_EQ(before.integer(), type.integer()) << c.label << " cut at " << cut;
            }
            EXPECT_EQ(before.unit(), type.unit()) << c.label << " cut at " << cut;
        }
    }
    ColumnType text;
    text.make_text();
    text.add("-21 dBm");
    EXPECT_EQ(text.kind(), K::text);
}

// The rows' whole numbers are written by hand, digits counted first: every count of digits
// either side of a power of ten, and both ends of 64 bits, as the library writes them.
TEST(Measure, WholeNumbersWrittenAsTheLibraryWrites) {
    std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1};
    for (int64_t p = 1; p <= INT64_MAX / 10; p *= 10)
        for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
    for (int64_t v : values) {
        char expected[24], written[24];
        char* end = std::to_chars(expected, expected + sizeof expected, v).ptr;
        EXPECT_EQ(std::string(written, nubolog::whole_to(v, written)), std::string(expected, end));
        std::string appended = "x";
        nubolog::put_whole(v, appended);
        EXPECT_EQ(appended, "x" + std::string(expected, end));
    }
}

TEST(Numbers, ValuesAndUnits) {
    // The first number of a value and its unit, as every command reads them: a value is a
    // number only when nothing but a unit follows it.
    struct Case {
        const char* value;
        std::optional<double> number;
        const char* unit;
    };
    const Case cases[] = {
        {"-19 dBm", -19, "dBm"},
        {"28800/28800", 28800, ""},
        {"36.2 dB", 36.2, "dB"},
        {"044", 44, ""},
        {"12 ms", 12, "ms"},
        {"+3", 3, ""},
        {"00:14:07", 847, "s"},
        {"1:02:03", 3723, "s"},
        {"12:34", std::nullopt, ""},
        {"7.", std::nullopt, ""},
        {"1,234", std::nullopt, ""},
        {"12,345", std::nullopt, ""},
        {"0x1F", std::nullopt, ""},
        {"1.2.3", std::nullopt, ""},
        {"3.1:1", std::nullopt, ""},
        {"1959 Hz", 1959, "Hz"},
        {"Not Reported", std::nullopt, ""},
        {"No data returned", std::nullopt, ""},
        {"V.34", std::nullopt, ""},
        {"-", std::nullopt, ""},
        {".5", std::nullopt, ""},
        {"- 5", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"9999999999999999999999999999999999999999", 1e40, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto m = nubolog::measure_of(c.value);
        ASSERT_EQ(m.has_value(), c.number.has_value());
        if (m) {
            EXPECT_NEAR(m->value(0), *c.number, std::fabs(*c.number) * 1e-12);
            EXPECT_EQ(m->unit, c.unit);
        }
    }
}

}  // namespace
