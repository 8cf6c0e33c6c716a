// SPDX-License-Identifier: MIT
// nubo's exit statuses, the one list of them, and the screen lines some of them add.
//
// Scripts act on these numbers (README and the man page list them by these names), so a
// status keeps its number for good. The list sits in the platform layer because the exit
// signals' handler there ends the run with a status of its own.
#pragma once

#include "platform/sio.h"

enum ExitStatus : int {
    ExitSuccess = 0,       // log mode finished normally, or Esc ended terminal mode
    ExitUsage = 1,         // fewer than four arguments: the banner and the usage line
    ExitCommandFile = 2,   // NUBO.CMD cannot be opened
    ExitConfigFile = 3,    // NUBO.CFG cannot be opened
    ExitLogFile = 4,       // the log file cannot be opened, written or synced
    ExitNoLinkAnswer = 5,  // no "OK" after the link diagnostics command
    ExitNoFastAnswer = 6,  // no "OK" after the fast diagnostics command
    ExitBadSpeed = 7,      // the speed argument is not in the speed table
    // A serial service failed: ExitSerialError plus its (negative) SioError code, 82 to 99.
    ExitSerialError = 100,
    // Ended by an exit signal: ExitSignal plus the signal's number, 129 to 158.
    ExitSignal = 128,
};

// The status of a failed serial service's result `code` (a SioError, below 0).
constexpr ExitStatus serial_status(int code) {
    return static_cast<ExitStatus>(ExitSerialError + code);
}

// The status of a run ended by signal `signo`.
constexpr ExitStatus signal_status(int signo) {
    return static_cast<ExitStatus>(ExitSignal + signo);
}

// The one number a status's screen line shows.
enum class ScreenNumber {
    none,
    irq,   // the IRQ argument as given
    port,  // the port argument, 1 to 4
};

// What a status adds on the screen after "NUBO: Error <status>", and the hint that goes to
// standard error when the call site has none of its own (nullptr: no hint).
struct StatusLines {
    ExitStatus status;
    const char* screen;   // a printf format with at most one %d, the number below
    ScreenNumber number;  // what the %d shows
    const char* hint;
};

inline constexpr StatusLines kStatusLines[] = {
    // No line end of its own: the output ends with the line and a single line break.
    {serial_status(SIO_BAD_IRQ), "NUBO: Invalid interrupt number, IRQ %d", ScreenNumber::irq,
     nullptr},
    {serial_status(SIO_NO_PORT), "NUBO: No response from com port %d\n", ScreenNumber::port,
     "ports are 1 to 4; NUBO_COMn names the device of port n"},
    {serial_status(SIO_TIMEOUT), "NUBO: Timed out waiting for I/O\n", ScreenNumber::none, nullptr},
};
