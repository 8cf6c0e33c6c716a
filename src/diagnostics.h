// SPDX-License-Identifier: MIT
// Log mode from end to end: one connection report appended to the log.
#pragma once

#include <string_view>

namespace nubo {

[[noreturn]] void diagnostics_run();

// True when the text shows one of the high-speed rates anywhere.
bool high_speed(std::string_view text);

}  // namespace nubo
