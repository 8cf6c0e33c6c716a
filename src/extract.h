// SPDX-License-Identifier: MIT
// How a label's value is cut out of the modem's answer: the one rule that log mode reports
// with (report.cpp) and that nubo-log checks a proposed NUBO.CFG with (labels.cpp).
//
// The answer is a text of labels, each followed by its value. A value starts after the
// character that follows its label (whatever that is) and any blanks, and ends before a
// double blank or a carriage return, or at the end of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nubo {

inline constexpr std::string_view kNotReported = "Not Reported";
inline constexpr std::string_view kNoData = "No data returned";

// True when the link answer shows one of the high-speed rates anywhere: then the fast
// diagnostics are asked for.
bool high_speed(std::string_view text);

// The text held in a receive buffer: its bytes up to the first zero, never past `size`.
std::string_view rx_text(const char* buffer, size_t size);

// The value of a label that ends at `pos` in `text`, or "No data returned" when nothing
// follows it on its line.
std::string value_after(std::string_view text, size_t pos);

// Looks `key` up in `buffer` (its first place) and sets `parameter` to its value, "Not
// Reported" when the key is not there, or "No data returned" when nothing follows it on
// its line. Returns 0.
int getparameter(std::string_view buffer, std::string_view key, std::string& parameter);

}  // namespace nubo
