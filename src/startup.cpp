// SPDX-License-Identifier: MIT
#include "startup.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "error_exit.h"
#include "platform/sio.h"
#include "platform/warn.h"
#include "state.h"
#include "terminal.h"

namespace nubo {

namespace {

// Turns the command line into a set-up serial port and enters terminal mode or the diagnostics.
// The one speed table serves both the lookup and the hint for a bad speed. run() stores port,
// speed and interrupt in the module-level state, with the signal handler in place before the first
// call on the port, and gives buffer and interrupt line before SioReset.
struct Speed {
    const char* text;
    int16_t code;
};

constexpr Speed kSpeedTable[] = {
    {"0", -1},   {"300", 0},   {"600", 1},   {"1200", 2},  {"2400", 3},   {"4800", 4},
    {"9600", 5}, {"19200", 6}, {"38400", 7}, {"57600", 8}, {"115200", 9},
};

// "speeds are 0 (...), 300, ..., 115200": the speed table as the user types it.
std::string speeds_hint() {
    std::string hint = "speeds are 0 (the port's present speed)";
    for (const Speed& row : kSpeedTable)
        if (row.code >= 0) hint += std::string(", ") + row.text;
    return hint;
}

void on_exit_signal(int signo) {
    shutdown(signal_status(signo));
}

}  // namespace

int16_t number_arg(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    // The unsigned steps keep the low 16 bits and the last one gives them a sign: 70000 becomes
    // 4464, and 40000 becomes -25536.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long>(value)));
}

int16_t speed_code(const char* text) {
    int16_t code = 99;
    for (const Speed& row : kSpeedTable)
        if (std::strcmp(text, row.text) == 0) code = row.code;
    return code;
}

void run(int argc, char** argv) {
    SioStartup();
    if (argc < 5) {
        std::printf("\nNUBO V%d.%d   September 12, 1994\n", maj_version, min_version);
        std::printf("Command line error:\n");
        std::printf("Use NUBO <port> <speed> <IRQ> <TERM -or- Log file path>\n\n");
        platform::warn("see man nubo");
        std::exit(ExitUsage);
    }
    SioOnSignal(on_exit_signal);

    comport = static_cast<int16_t>(number_arg(argv[1]) - 1);
    baudcode = speed_code(argv[2]);
    // The test is for 99 and not for a negative code, because -1 is the valid code of speed "0".
    if (baudcode == 99) {
        std::printf("NUBO: invalid fixed speed parameter (%s).\n", argv[2]);
        shutdown(ExitBadSpeed, speeds_hint());
    }
    irqnum = number_arg(argv[3]);

    ErrorCheck(SioRxBuf(comport, rxbuff, 7));
    if (irqnum != 0) ErrorCheck(SioIRQ(comport, irqnum));
    ErrorCheck(SioReset(comport, baudcode));
    ErrorCheck(SioRxFlush(comport));
    ErrorCheck(SioRTS(comport, 'S'));
    ErrorCheck(SioDTR(comport, 'S'));

    // terminal_mode never returns, so what follows is log mode only. Any letter case matches; a
    // log file of that name needs a path such as ./term.
    if (strcasecmp(argv[4], "TERM") == 0) terminal_mode();
    logname = argv[4];
    diagnostics_run();
}

}  // namespace nubo
