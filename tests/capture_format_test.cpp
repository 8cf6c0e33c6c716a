// SPDX-License-Identifier: MIT
// Reading a capture of the modem's answers: the parts and their flushes, and the damage
// that makes it no capture.
#include "capture_format.h"

#include <gtest/gtest.h>

#include <string>

using nubo::capture::Capture;
using nubo::capture::parse_capture;

namespace {

// Gives parse_capture whole captures as strings and checks the parts it fills in or the exact
// error text. A record is a name with a byte count, a line break, that many bytes and another line
// break; a record of count 0 opens its part in these samples. This first line is 15 bytes long,
// which is why errors in the first record name byte 15.
const std::string kMagic = "nubo capture 1\n";

}  // namespace

TEST(CaptureFormat, Parts) {
    // The length 11 keeps the zero byte, where a plain literal would end: 7 bytes of head, 3 of
    // data, 1 line break. The data holds a line break too, so only the count can tell where it
    // ends.
    std::string text = kMagic + "link 0\n\nflush\nlink 6\nAT&V1\r\nlink 4\nOK\r\n\n" +
                       "fast 0\n\nflush\n" + std::string("fast 3\n\xff\n\x00\n", 11);
    Capture c;
    std::string error;
    ASSERT_TRUE(parse_capture(text, c, error)) << error;
    EXPECT_TRUE(c.link.present);
    EXPECT_EQ(c.link.received, "AT&V1\rOK\r\n");
    EXPECT_TRUE(c.link.flushed);
    EXPECT_EQ(c.link.after_flush, 0u);
    EXPECT_TRUE(c.fast.present);
    EXPECT_EQ(c.fast.received, std::string("\xff\n\x00", 3));

    // A flush after the echo: what log mode reads starts behind it.
    ASSERT_TRUE(parse_capture(kMagic + "link 0\n\nlink 2\nAT\nflush\nlink 2\nOK\n", c, error));
    EXPECT_EQ(c.link.received, "ATOK");
    EXPECT_EQ(c.link.after_flush, 2u);
    // The same Capture held a fast part from the first parse, so this also shows that a new parse
    // clears the old result.
    EXPECT_FALSE(c.fast.present);
}

// The byte in a message is where the bad record starts, not where the damage is: 15 for the first
// line and 8 for the empty link record give 23.
TEST(CaptureFormat, Refused) {
    struct Case {
        const char* what;
        std::string text;
        const char* error;
    } cases[] = {
        {"not a capture", "Connect Rate  28800\r\n",
         "not a capture (its first line is not \"nubo capture 1\")"},
        {"cut off in the bytes", kMagic + "link 0\n\nlink 9\nAT&V", "a record cut off at byte 23"},
        {"cut off in the head", kMagic + "link 0\n\nlin", "a record cut off at byte 23"},
        {"longer than its count", kMagic + "link 2\nOK!\n",
         "a record longer than its count at byte 15"},
        {"no count", kMagic + "link\nOK\n", "a record without its byte count at byte 15"},
        {"a count that is no number", kMagic + "link 2x\nOK\n",
         "a record without its byte count at byte 15"},
        {"an unknown record", kMagic + "sent 2\nOK\n", "an unknown record at byte 15"},
        {"a flush before any part", kMagic + "flush\n", "a flush before any part at byte 15"},
    };
    for (const Case& c : cases) {
        Capture out;
        std::string error;
        EXPECT_FALSE(parse_capture(c.text, out, error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}
