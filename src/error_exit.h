// SPDX-License-Identifier: MIT
// The one way out on failure.
#pragma once

#include <string>

namespace nubo {

// Lets a serial result of 0 or more through; a negative one ends the program with
// status 100 plus the code.
void ErrorCheck(int Code);

// Closes the open files and the port, prints the error lines, ends with error_number.
[[noreturn]] void shutdown(int error_number);

// The same, with one more line on standard error after the screen output: what to look
// at or do about the error ("NUBO: " and the hint; none when the hint is empty).
[[noreturn]] void shutdown(int error_number, const std::string& hint);

// The hint for a file that could not be opened or written: its name and the system's
// reason, and for a file looked for in the current directory, that directory.
std::string file_hint(const std::string& name, int err, bool in_current_directory);

}  // namespace nubo
