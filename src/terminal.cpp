// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <cstdio>
#include <cstdlib>

#include "platform/exit_status.h"
#include "platform/sio.h"
#include "state.h"

namespace nubo {

void terminal_mode() {
    SioConsoleRaw();
    SioClearScreen();
    std::printf("NUBO Terminal mode. Press [Esc] to exit.\n\n");
    std::fflush(stdout);

    // One key and one received byte at most per pass, in this order. When neither is
    // waiting the loop sleeps until one is, instead of going round.
    for (;;) {
        if (SioKeyPress()) {
            int key = SioKeyRead();
            if ((key & 0xFF) == 27) {
                SioDone(comport);
                std::exit(ExitSuccess);
            }
            SioPutc(comport, static_cast<char>(key & 0xFF));
        }
        int c = SioGetc(comport, 0);
        if (c >= 0) {
            SioCrtWrite(static_cast<char>(c & 0xFF));
        } else if (!SioKeyPress()) {
            SioIdle(comport);
        }
    }
}

}  // namespace nubo
