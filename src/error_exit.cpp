// SPDX-License-Identifier: MIT
#include "error_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/sio.h"
#include "platform/text_file.h"
#include "platform/warn.h"
#include "state.h"

namespace nubo {

void ErrorCheck(int Code) {
    if (Code < 0) shutdown(Code + 100);
}

std::string file_hint(const std::string& name, int err, bool in_current_directory) {
    std::string hint = name + ": " + platform::file_error_text(err);
    if (in_current_directory) hint += " (looked in " + platform::current_directory() + ")";
    return hint;
}

void shutdown(int error_number) {
    std::string hint;
    if (error_number == 96) hint = "ports are 1 to 4; NUBO_COMn names the device of port n";
    shutdown(error_number, hint);
}

void shutdown(int error_number, const std::string& hint) {
    if (cmdfile) {
        std::fclose(cmdfile);
        cmdfile = nullptr;
    }
    if (cfgfile) {
        std::fclose(cfgfile);
        cfgfile = nullptr;
    }
    // Writes out what the run appended so far; a failure here is not reported again.
    logfile.close();
    SioDone(comport);

    if (error_number > 0) std::printf("NUBO: Error %d\n", error_number);
    if (error_number == 83) std::printf("NUBO: Invalid interrupt number, IRQ %d", irqnum);
    if (error_number == 96) std::printf("NUBO: No response from com port %d\n", comport + 1);
    if (error_number == 99) std::printf("NUBO: Timed out waiting for I/O\n");
    std::printf("\n");
    // Standard output is unbuffered: the hint comes after the screen lines.
    if (!hint.empty()) platform::warn("%s", hint.c_str());
    std::exit(error_number);
}

}  // namespace nubo
