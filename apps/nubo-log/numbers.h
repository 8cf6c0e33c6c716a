// SPDX-License-Identifier: MIT
// Reading numbers out of report values: "-19 dBm" is -19, "00:12:34" is 754 seconds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nubolog {

// The number a value stands for, or nothing for a text such as "Not Reported". A value is
// numeric when it starts with an optional sign and a digit; its number is the first number
// in it ("28800/28800" is 28800, "044" is 44), and "h:mm:ss" counts as seconds.
std::optional<double> number_of(std::string_view value);

// The unit written after the number ("dBm", "dB", "ms", "s" for h:mm:ss), or "".
std::string unit_of(std::string_view value);

// The same for a value already known to be numeric, as a view into it (or a static "s").
std::string_view unit_of_number(std::string_view value);

}  // namespace nubolog
