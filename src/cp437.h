// SPDX-License-Identifier: MIT
// Code page 437 and UTF-8: the glyphs of the modem's bytes and of the log's box bytes, and
// the few UTF-8 helpers that reading the log back needs. Plain data, no system at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nubo {

// The UTF-8 text of the code page 437 glyph of byte b (0x00 as a blank, 0x01 as U+263A,
// ..., 0x7F as U+2302, 0xFF as U+00A0; 0x20-0x7E as themselves).
std::string_view cp437_glyph(unsigned char b);

// What a teletype shows for byte b: carriage return, line feed, backspace and bell are
// themselves (they act as controls), every other byte is its glyph. Never an escape
// sequence.
std::string_view cp437_screen(unsigned char b);

// Code page 437 bytes to UTF-8: 0x00-0x7F as themselves, every other byte as its glyph
// (the same mapping as `iconv -f CP437 -t UTF-8`). `out` is replaced.
void cp437_to_utf8(std::string_view bytes, std::string& out);

// The same, appended to `out`.
void append_cp437_as_utf8(std::string_view bytes, std::string& out);

// True when every byte is below 0x80 (the text is the same in code page 437 and UTF-8).
bool is_ascii(std::string_view bytes);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
void valid_utf8(std::string_view bytes, std::string& out);

// The number of characters (code points) of UTF-8 text.
size_t code_points(std::string_view utf8);

// Byte offset of code point `n` in UTF-8 text, or npos when it has n code points or fewer.
size_t offset_of_code_point(std::string_view utf8, size_t n);

}  // namespace nubo
