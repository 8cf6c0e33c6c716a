// SPDX-License-Identifier: MIT
#include "error_exit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/sio.h"
#include "state.h"

namespace nubo {

void ErrorCheck(int Code) {
    if (Code < 0) shutdown(Code + 100);
}

void shutdown(int error_number) {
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
    std::exit(error_number);
}

}  // namespace nubo
