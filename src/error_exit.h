// SPDX-License-Identifier: MIT
// The one way out on failure.
#pragma once

namespace nubo {

// Lets a serial result of 0 or more through; a negative one ends the program with
// status 100 plus the code.
void ErrorCheck(int Code);

// Closes the open files and the port, prints the error lines, ends with error_number.
[[noreturn]] void shutdown(int error_number);

}  // namespace nubo
