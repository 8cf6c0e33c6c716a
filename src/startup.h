// SPDX-License-Identifier: MIT
// Start-up: the command line and the port set-up, then one of the two modes.
#pragma once

#include <cstdint>

namespace nubo {

// A number read as atol reads it (leading blanks, a sign, digits up to the first other
// character; no digits is 0), reduced to its low 16 bits as a signed value.
int16_t number_arg(const char* text);

// The speed code for a speed argument, compared exactly; 99 if none matches.
int16_t speed_code(const char* text);

// The whole program: returns only through exit.
[[noreturn]] void run(int argc, char** argv);

}  // namespace nubo
