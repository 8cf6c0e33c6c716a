// SPDX-License-Identifier: MIT
// Making values safe for where they go: a terminal, a CSV field, an XML document.
#pragma once

#include <string>
#include <string_view>

namespace nubolog {

// `utf8` for a terminal: control characters become their code page 437 glyphs (as nubo's
// terminal mode shows them), C1 controls U+FFFD; with `unicode` false everything outside
// printable ASCII becomes '?'. No escape sequence gets through.
std::string screen_text(std::string_view utf8, bool unicode);

// At most `width` characters of `text`, the last one replaced by an ellipsis ("~" without
// `unicode`) when it is cut; then padded with blanks to `width` when `pad`.
std::string fit(std::string_view text, size_t width, bool unicode, bool pad = true);

// A CSV field (RFC 4180): quoted when it holds a comma, a quote, a line break or a
// blank at either end; control characters other than the line feed are written as their
// code page 437 glyphs and C1 controls as U+FFFD, so that the table never carries a
// terminal command.
void csv_field(std::string_view utf8, std::string& out);

// A text cell of a table that a spreadsheet may open: as csv_field, but a text beginning
// with =, +, -, @, a tab or a carriage return that is not a plain number ("-21", "+3.5")
// gets a leading apostrophe, so that no spreadsheet takes it for a formula.
void csv_text_cell(std::string_view utf8, std::string& out);

// A JSON string, quoted. Besides what JSON must escape, U+007F and the C1 controls are
// written as \u escapes, since a terminal would take some of them as commands.
void json_string(std::string_view utf8, std::string& out);
// The same written at `out`, which has room for json_string_most(utf8.size()) bytes; the
// end of what was written.
char* json_string_to(std::string_view utf8, char* out);
// Every byte may become a six-byte escape, and the quotes come around them.
constexpr size_t json_string_most(size_t size) {
    return 6 * size + 2;
}

// Text for XML character data and attribute values: & < > " escaped, characters XML
// does not allow replaced by U+FFFD.
std::string xml_text(std::string_view utf8);

}  // namespace nubolog
