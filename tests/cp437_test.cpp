// SPDX-License-Identifier: MIT
#include "cp437.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace {

using nubo::cp437_glyph;
using nubo::cp437_screen;

// The one code point that `text` encodes, or nothing if it is not exactly one well-formed
// UTF-8 sequence (overlong forms and surrogates included as malformed).
std::optional<uint32_t> single_code_point(std::string_view text) {
    // Indexing an empty view is undefined, so the lead byte is read only after this test.
    if (text.empty()) return std::nullopt;
    // Plain char may be signed, in which case 0xC3 would be negative and pass the lead < 0x80 test
    // below as if it were ASCII.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length;
    uint32_t cp;
    // The smallest code point that needs this length. It catches overlong forms: C0 80 decodes to
    // 0, which is below 0x80 and so malformed.
    uint32_t min;
    if (lead < 0x80) {
        length = 1, cp = lead, min = 0;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // The exact comparison rejects both a cut-off sequence and trailing bytes, and it keeps
    // byte(i) inside the view in the loop below.
    if (text.size() != length) return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits. For ß, C3 9F, the lead leaves 3 and the result is
        // (3 << 6) | 0x1F = 0xDF.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // The bit patterns alone allow too much: F4 90 80 80 decodes to 0x110000, and ED A0 80 to the
    // surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

// BEL, BS, LF and CR. TAB and ESC are left out on purpose: the screen test expects glyphs for
// them.
bool is_teletype_control(unsigned char b) {
    return b == 0x07 || b == 0x08 || b == 0x0A || b == 0x0D;
}

TEST(Cp437, KnownGlyphs) {
    // The corners of each block, and the upper-half glyphs that look alike and are easily
    // swapped (ß/β, µ/μ, φ/ϕ, ε/∈, ∙/·, the single and double box lines).
    struct Case {
        unsigned char byte;
        uint32_t code_point;
    };
    const Case cases[] = {
        {0x00, 0x0020}, {0x01, 0x263A}, {0x02, 0x263B}, {0x07, 0x2022}, {0x08, 0x25D8},
        {0x09, 0x25CB}, {0x0A, 0x25D9}, {0x0D, 0x266A}, {0x0F, 0x263C}, {0x10, 0x25BA},
        {0x13, 0x203C}, {0x14, 0x00B6}, {0x15, 0x00A7}, {0x1B, 0x2190}, {0x1F, 0x25BC},
        {0x20, 0x0020}, {0x41, 0x0041}, {0x7E, 0x007E}, {0x7F, 0x2302}, {0x80, 0x00C7},
        {0x9E, 0x20A7}, {0x9F, 0x0192}, {0xA9, 0x2310}, {0xB0, 0x2591}, {0xB3, 0x2502},
        {0xBA, 0x2551}, {0xC4, 0x2500}, {0xCD, 0x2550}, {0xC5, 0x253C}, {0xCE, 0x256C},
        {0xD9, 0x2518}, {0xDA, 0x250C}, {0xDB, 0x2588}, {0xE0, 0x03B1}, {0xE1, 0x00DF},
        {0xE6, 0x00B5}, {0xED, 0x03C6}, {0xEE, 0x03B5}, {0xEF, 0x2229}, {0xF0, 0x2261},
        {0xF9, 0x2219}, {0xFA, 0x00B7}, {0xFC, 0x207F}, {0xFE, 0x25A0}, {0xFF, 0x00A0},
    };
    for (const Case& c : cases) {
        // Braces turn the byte into an int; an unsigned char would be streamed as a character
        // instead of hex digits.
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int{c.byte});
        // The optional is compared as a whole, so a malformed glyph, which gives nothing, fails
        // the case without being dereferenced.
        EXPECT_EQ(single_code_point(cp437_glyph(c.byte)), c.code_point);
    }
}

TEST(Cp437, PrintableAsciiIsItself) {
    // Stops at 0x7E because 0x7F is not itself in this code page: its glyph is U+2302, as in the
    // table above.
    for (int b = 0x20; b <= 0x7E; ++b) {
        EXPECT_EQ(cp437_glyph(static_cast<unsigned char>(b)), std::string(1, static_cast<char>(b)));
        EXPECT_EQ(cp437_screen(static_cast<unsigned char>(b)),
                  cp437_glyph(static_cast<unsigned char>(b)));
    }
}

TEST(Cp437, EveryGlyphIsOneCodePointAndNoControl) {
    std::set<uint32_t> seen;
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << b);
        std::optional<uint32_t> cp = single_code_point(cp437_glyph(static_cast<unsigned char>(b)));
        // ASSERT leaves the test on failure, so the dereferences below do not touch an empty
        // optional.
        ASSERT_TRUE(cp.has_value());
        EXPECT_GE(*cp, 0x20u);
        EXPECT_NE(*cp, 0x7Fu);
        // The C1 controls. The no-break space of byte 0xFF, U+00A0, lies just above this range and
        // passes.
        EXPECT_FALSE(*cp >= 0x80 && *cp <= 0x9F);
        // 0x00 and 0x20 both show as a blank; every other byte has a glyph of its own.
        if (b != 0x00) {
            // insert() reports false in second when the value is already in the set, which means
            // an earlier byte had the same glyph.
            EXPECT_TRUE(seen.insert(*cp).second) << "glyph used twice";
        }
    }
}

TEST(Cp437, ScreenPassesOnlyTheFourTeletypeControls) {
    // These four differ from cp437_glyph(), which gives pictures for the same bytes, such as
    // U+2022 for 0x07.
    EXPECT_EQ(cp437_screen(0x07), "\a");
    EXPECT_EQ(cp437_screen(0x08), "\b");
    EXPECT_EQ(cp437_screen(0x0A), "\n");
    EXPECT_EQ(cp437_screen(0x0D), "\r");
    EXPECT_EQ(cp437_screen(0x09), "○");  // TAB
    EXPECT_EQ(cp437_screen(0x1B), "←");  // ESC
    EXPECT_EQ(cp437_screen(0x00), " ");
    EXPECT_EQ(cp437_screen(0x9B), "¢");  // the 8-bit CSI

    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        unsigned char byte = static_cast<unsigned char>(b);
        SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << b);
        if (is_teletype_control(byte)) continue;
        EXPECT_EQ(cp437_screen(byte), cp437_glyph(byte));
        for (char c : cp437_screen(byte)) {
            unsigned char u = static_cast<unsigned char>(c);
            // Testing single bytes is enough here: the bytes of a multi-byte UTF-8 sequence are
            // all 0x80 or above, so a value below 0x20 or equal to 0x7F is a control in its own
            // right.
            EXPECT_FALSE(u < 0x20 || u == 0x7F) << "control byte in the output";
        }
    }
}

}  // namespace
