// SPDX-License-Identifier: MIT
// Code page 437 glyphs as UTF-8, for showing the modem's bytes on a UTF-8 terminal.
#pragma once

#include <string_view>

namespace platform {

// The UTF-8 text of the code page 437 glyph of byte b (0x00 as a blank, 0x01 as U+263A,
// ..., 0x7F as U+2302, 0xFF as U+00A0; 0x20-0x7E as themselves).
std::string_view cp437_glyph(unsigned char b);

// What a teletype shows for byte b: carriage return, line feed, backspace and bell are
// themselves (they act as controls), every other byte is its glyph. Never an escape
// sequence.
std::string_view cp437_screen(unsigned char b);

}  // namespace platform
