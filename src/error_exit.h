// SPDX-License-Identifier: MIT
// The ways out of a run: shutdown on failure, exit_success when log mode has done its
// job. Both close what the run opened; the statuses are those of platform/exit_status.h.
#pragma once

#include <string>

#include "platform/exit_status.h"

namespace nubo {

// Lets a serial result of 0 or more through; a negative one ends the program with
// serial_status(Code).
void ErrorCheck(int Code);

// Closes the open files and the port, prints the error lines ("NUBO: Error" and the
// status, then the status's line of kStatusLines if it has one), ends with `status`.
[[noreturn]] void shutdown(ExitStatus status);

// The same, with one more line on standard error after the screen output: what to look
// at or do about the error ("NUBO: " and the hint; with an empty hint, the status's hint
// of kStatusLines if it has one).
[[noreturn]] void shutdown(ExitStatus status, const std::string& hint);

// Closes the open files and the port, prints the one empty line of a good end, and ends
// with ExitSuccess.
[[noreturn]] void exit_success();

// The hint for a file that could not be opened or written: its name and the system's
// reason, and for a file looked for in the current directory, that directory.
std::string file_hint(const std::string& name, int err, bool in_current_directory);

}  // namespace nubo
