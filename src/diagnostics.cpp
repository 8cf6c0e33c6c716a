// SPDX-License-Identifier: MIT
#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "command_file.h"
#include "error_exit.h"
#include "exchange.h"
#include "platform/text_file.h"
#include "report.h"
#include "state.h"

namespace nubo {

namespace {

[[noreturn]] void cannot_write_log() {
    // Saved first, because printf may change errno before file_hint turns it into the reason
    // shown.
    int err = errno;
    std::printf("\n\nNUBO: Cannot write log file\n");
    shutdown(ExitLogFile, file_hint(logname, err, false));
}

}  // namespace

// Both command and configuration files and the log are opened before link_exchange sends anything,
// so a missing file ends the run without a command to the modem.
void diagnostics_run() {
    read_command_file();

    cfgfile = platform::open_text_file("NUBO.CFG");
    if (!cfgfile) {
        int err = errno;
        std::printf("\n\nNUBO: Cannot open configuration (.CFG) file\n");
        shutdown(ExitConfigFile, file_hint("NUBO.CFG", err, true));
    }
    if (!logfile.open(logname)) {
        int err = errno;
        std::printf("\n\nNUBO: Cannot open log file\n");
        shutdown(ExitLogFile, file_hint(logname, err, false));
    }

    link_exchange();
    // Decided now, while rxbuff still holds the link answer: fast_exchange zeroes the buffer.
    vfc = high_speed(rx_text(rxbuff, kRxSize)) ? 1 : 0;
    // comport counts from 0 and the footer from 1, so comport 0 is reported as port 1.
    std::string bottom_box_line = footer_line(comport + 1);

    // The date is the time of the answer, not of the start.
    std::time_t loctime = std::time(nullptr);
    std::tm now{};
    localtime_r(&loctime, &now);
    logfile.append(header_line(now));

    platform::DosTextReader config(cfgfile);
    // The callback overwrites the link answer, so lines above the marker must be reported before
    // it runs; false means no fast answer was fetched.
    write_config_lines(config, [] {
        if (vfc != 1) return false;
        fast_exchange();
        return true;
    });
    logfile.append(bottom_box_line);

    // The report is on disk before success is reported.
    if (!logfile.commit()) cannot_write_log();
    exit_success();
}

}  // namespace nubo
