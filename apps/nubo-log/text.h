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

// Text for XML character data and attribute values: & < > " escaped, characters XML
// does not allow replaced by U+FFFD.
std::string xml_text(std::string_view utf8);

}  // namespace nubolog
