// SPDX-License-Identifier: MIT
#include "report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "state.h"
#include "temp_dir.h"

namespace {

using nubo::format_report_line;
using nubo::getparameter;
using nubo::rx_text;

// Looks up one label with getparameter and hands back what it stored. A missing label and an empty
// value also return 0, so the caller tells them apart only by the texts "Not Reported" and "No
// data returned". The starting text "untouched" would show up in a comparison if a lookup reported
// success without storing anything.
std::string value_of(std::string_view answer, std::string_view key) {
    std::string parameter = "untouched";
    EXPECT_EQ(getparameter(answer, key, parameter), 0);
    return parameter;
}

TEST(GetParameter, Values) {
    struct Case {
        const char* name;
        std::string_view answer;
        std::string_view key;
        std::string_view value;
    };
    // In these answers the one character after the key is stepped over whatever it is, then blanks
    // are skipped, and the value runs to a carriage return, a double blank or the end of the text.
    // So "ModulationV.34" gives ".34", while a single blank stays part of the value. The key
    // matches at its first occurrence, even inside a longer label: "Retrains" finds "Retrains
    // Requested 3" and yields "Requested 3".
    const Case cases[] = {
        {"plain", "Modulation  V.34\r\nLine Quality  044\r\n", "Line Quality", "044"},
        {"absent", "Modulation  V.34\r\n", "Speaker Volume", "Not Reported"},
        {"empty answer", "", "Modulation", "Not Reported"},
        {"blanks then CR", "Blocks Resent      \r\nModulation  V.34\r\n", "Blocks Resent",
         "No data returned"},
        {"first of two columns", "Retrains Requested   0      Retrains Granted   0\r\n",
         "Retrains Requested", "0"},
        {"second of two columns", "Retrains Requested   1      Retrains Granted   2\r\n",
         "Retrains Granted", "2"},
        {"words with single blanks", "Termination Reason  Local hangup by DTR\r\n",
         "Termination Reason", "Local hangup by DTR"},
        {"stops at double blank", "Rate  28800 bps  (V.34)\r\n", "Rate", "28800 bps"},
        {"character after key lost", "ModulationV.34\r\n", "Modulation", ".34"},
        {"colon after key lost", "Modulation:V.34\r\n", "Modulation", "V.34"},
        {"earlier longer label", "Retrains Requested 3\r\nRetrains  5\r\n", "Retrains",
         "Requested 3"},
        {"trailing blanks must match", "Level 1\r\nLevel   2\r\n", "Level  ", "2"},
        {"key without trailing blanks", "Level 1\r\nLevel   2\r\n", "Level", "1"},
        // A carriage return right after the label is an empty value, not a character to
        // step over into the next line.
        {"CR right after key", "Flow Control\r\nNext  x\r\n", "Flow Control", "No data returned"},
        {"bare LF stays in value", "Call Duration  00:12\nextra\r\n", "Call Duration",
         "00:12\nextra"},
        {"key at end of text", "Modulation  V.34\r\nCall Duration", "Call Duration",
         "No data returned"},
        {"one character after key at end", "Call Duration:", "Call Duration", "No data returned"},
        {"blanks to end of text", "Call Duration     ", "Call Duration", "No data returned"},
        {"value to end of text", "Call Duration  00:12:07", "Call Duration", "00:12:07"},
        {"single blank at end kept", "Call Duration  00:12 ", "Call Duration", "00:12 "},
        {"one-character value at end", "Call Duration  7", "Call Duration", "7"},
        {"double blank at end", "Call Duration  7  ", "Call Duration", "7"},
    };
    for (const Case& c : cases) EXPECT_EQ(value_of(c.answer, c.key), c.value) << c.name;
}

TEST(RxText, StopsAtZeroNeverPastSize) {
    // The zero at index 4 ends the text, so the bytes x, y and z after it must not appear in the
    // result.
    const char zeroed[8] = {'O', 'K', '\r', '\n', 0, 'x', 'y', 'z'};
    EXPECT_EQ(rx_text(zeroed, sizeof zeroed), "OK\r\n");

    // A receive buffer without any zero byte, with more non-zero bytes behind it.
    struct {
        char rx[nubo::kRxSize];
        char behind[16];
    } memory;
    // Fills both arrays with non-zero bytes, so reading beyond rx would lengthen the text or turn
    // the value into "044zzz" instead of stopping by luck at a zero.
    std::memset(&memory, 'z', sizeof memory);
    const std::string tail = "Line Quality  044";
    std::memset(memory.rx, '.', sizeof memory.rx);
    // Puts the 17 characters of the tail in the last bytes of rx, so the value ends exactly where
    // the buffer does.
    std::memcpy(memory.rx + sizeof memory.rx - tail.size(), tail.data(), tail.size());

    std::string_view text = rx_text(memory.rx, sizeof memory.rx);
    EXPECT_EQ(text.size(), nubo::kRxSize);
    EXPECT_EQ(value_of(text, "Line Quality"), "044");
}

// Adds only the left border and the line break. The right border, byte B3, is part of the text
// passed in, because its position depends on the padding under test.
std::string box_line(std::string_view text) {
    return std::string(" \xB3 ") + std::string(text) + "\n";
}

TEST(ReportLine, Layout) {
    // The X after the 25-character label is the character getparameter steps over, which leaves
    // 3429 as the value.
    const std::string_view answer =
        "Modulation  V.34\r\nTermination Reason  Local hangup\r\n"
        "A label of 25 characters:X3429\r\n\tTabbed  on\r\nBad  a\nb\r\n";
    struct Case {
        const char* name;
        std::string_view cfgline;
        std::string expected;
    };
    // The label is padded to 25 characters and the value to 45, so a line is 3 + 25 + 45
    // characters, the right border and the line break: 75 bytes. A tab or a line feed inside the
    // text counts as one character, however it looks on a screen.
    const Case cases[] = {
        {"ordinary", "Modulation\n",
         box_line("Modulation               V.34                                         \xB3")},
        {"last line without newline", "Modulation",
         box_line("Modulation               V.34                                         \xB3")},
        {"not in answer", "Speaker Volume\n",
         box_line("Speaker Volume           Not Reported                                 \xB3")},
        {"three characters", "Bau\n",
         box_line("Bau                      Not Reported                                 \xB3")},
        {"label of 25 characters", "A label of 25 characters:\n",
         box_line("A label of 25 characters:3429                                         \xB3")},
        {"tab-led label", "\tTabbed\n",
         box_line("\tTabbed                  on                                           \xB3")},
        {"line feed in value counts once", "Bad\n",
         box_line("Bad                      a\nb                                          \xB3")},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(format_report_line(c.cfgline, answer, out)) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
        ASSERT_EQ(out.size(), 75u) << c.name;  // 74 columns and the line break
        EXPECT_EQ(out[1], '\xB3') << c.name;
        EXPECT_EQ(out[73], '\xB3') << c.name;
    }

    // Column 4 holds the label, column 29 the value.
    std::string out;
    ASSERT_TRUE(format_report_line("Termination Reason\n", answer, out));
    EXPECT_EQ(out.substr(3, 18), "Termination Reason");
    EXPECT_EQ(out.substr(28, 12), "Local hangup");
}

// The widths are minimums: 60 and 90 characters are neither cut nor padded, and the border follows
// the value directly. With no blank between them, label and value run together.
TEST(ReportLine, LongLabelAndValueAreTakenWhole) {
    const std::string label(60, 'L');
    const std::string value(90, 'v');
    const std::string answer = label + "  " + value + "\r\n";
    std::string out;
    ASSERT_TRUE(format_report_line(label + "\n", answer, out));
    EXPECT_EQ(out, box_line(label + value + "\xB3"));
}

TEST(ReportLine, SkippedLines) {
    // The answer holds values for "ab", ";c" and " x", so these lines are skipped for their form
    // and not for want of a value. A line needs at least three characters before its line break:
    // "ab" is too short, "Bau" in the layout cases is enough.
    const std::string_view answer = "ab  1\r\n;c  2\r\n x  3\r\n";
    for (std::string_view cfgline :
         {"", "\n", "a\n", "ab\n", "ab", ";c\n", "; comment\n", " x\n", "   indented comment\n"}) {
        std::string out = "untouched";
        EXPECT_FALSE(format_report_line(cfgline, answer, out)) << '"' << cfgline << '"';
        EXPECT_EQ(out, "untouched");
    }
}

// Takes the full year, but the month from 0 and the weekday from 0 for Sunday, as std::tm counts
// them. Nothing is normalised, so the weekday must be given to match the date: 8 and 1 stand for
// September and Monday.
std::tm make_tm(int year, int mon, int mday, int wday, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_wday = wday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

// The day keeps a leading zero, "05", so the text is 24 characters long for any four-digit year.
TEST(ReportHeader, TimeText) {
    EXPECT_EQ(nubo::format_time24(make_tm(1994, 8, 5, 1, 8, 5, 3)), "Mon Sep 05 08:05:03 1994");
    EXPECT_EQ(nubo::format_time24(make_tm(2023, 0, 1, 0, 0, 0, 0)), "Sun Jan 01 00:00:00 2023");
    EXPECT_EQ(nubo::format_time24(make_tm(1999, 11, 31, 5, 23, 59, 59)),
              "Fri Dec 31 23:59:59 1999");
}

TEST(ReportHeader, ExactBytes) {
    const std::string header = nubo::header_line(make_tm(1994, 8, 5, 1, 8, 5, 3));
    EXPECT_EQ(header,
              "\n \xDA---- Connection report from NUBO v2.1  on Mon Sep 05 08:05:03 1994  "
              "--\xC4\xBF\n");
    // The header text between the corner and the closing line is 70 characters.
    EXPECT_EQ(header.size(), 2 + 1 + 70 + 2 + 1u);
}

TEST(ReportFooter, ExactBytes) {
    const std::string dashes(55, '-');
    EXPECT_EQ(nubo::footer_line(1), " \xC0" + dashes + "[Port 1]--------\xD9\n");
    // The row of dashes does not shrink for a longer port number, so a two-digit port makes the
    // footer one column wider.
    EXPECT_EQ(nubo::footer_line(12), " \xC0" + dashes + "[Port 12]--------\xD9\n");
    // The 71 is 55 dashes, 8 characters of "[Port 1]" and 8 more dashes.
    EXPECT_EQ(nubo::footer_line(1).size(), 2 + 71 + 2u);  // 74 columns and the line break
}

// write_line_to_log takes no arguments: it works on the globals logfile, rxbuff and cfgline, which
// must be set up before each call.
TEST(WriteLineToLog, ReportsCfglineAgainstReceiveBuffer) {
    TempDir dir("nubo-report");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir / "log";

    ASSERT_TRUE(nubo::logfile.open(path));
    // The zeros end the received text, since the copy below leaves out the array's own terminating
    // zero.
    std::memset(nubo::rxbuff, 0, nubo::kRxSize);
    const char answer[] = "Modulation  V.34\r\nOK\r\n";
    std::memcpy(nubo::rxbuff, answer, sizeof answer - 1);
    // A comment line adds nothing to the log, so the file ends up holding the Modulation line
    // alone.
    nubo::cfgline = "; comment\n";
    nubo::write_line_to_log();
    nubo::cfgline = "Modulation\n";
    nubo::write_line_to_log();
    ASSERT_TRUE(nubo::logfile.commit());
    nubo::logfile.close();
    // Buffer and configuration line are shared by the whole process, so they are emptied again for
    // tests that run later.
    std::memset(nubo::rxbuff, 0, nubo::kRxSize);
    nubo::cfgline.clear();

    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The log's line ends in carriage return and line feed, whereas format_report_line ends its
    // text with a line feed only.
    EXPECT_EQ(
        content,
        " \xB3 Modulation               V.34                                         \xB3\r\n");
}

}  // namespace
