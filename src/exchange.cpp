// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <cstdio>
#include <cstring>

#include "error_exit.h"
#include "platform/sio.h"
#include "report.h"
#include "state.h"

namespace nubo {

void send_command(const std::string& cmd) {
    std::string atcmd = cmd + '\r';
    for (char byte : atcmd) ErrorCheck(SioPutc(comport, byte));
}

int wait_for_ok() {
    int32_t timeout = SioTimer() + kOkTimeout;
    int32_t ticks;
    for (;;) {
        bool okptr = rx_text(rxbuff, kRxSize).find("OK\r\n") != std::string_view::npos;
        ticks = SioTimer();
        if (okptr || ticks >= timeout) break;
        // Sleeps until more of the answer is stored or the time is up.
        SioWaitRx(comport, timeout);
    }
    // The time alone decides: an "OK" seen as the time runs out is too late.
    return ticks >= timeout ? 1 : 0;
}

void link_exchange() {
    SioDelay(kLinkPause);
    SioCapture(comport, "link");
    send_command(diag_cmd);
    ErrorCheck(SioRxFlush(comport));
    if (wait_for_ok()) {
        std::printf("\n\nNUBO - No response from modem.\n");
        shutdown(ExitNoLinkAnswer);
    }
}

void fast_exchange() {
    SioCapture(comport, "fast");
    ErrorCheck(SioRxFlush(comport));
    std::memset(rxbuff, 0, kRxSize);
    SioDelay(kFastPause);
    // No flush after this send: the echo stays in front of the answer.
    send_command(vf_cmd);
    if (wait_for_ok()) {
        std::printf("\n\nNUBO - No response from modem.\n");
        shutdown(ExitNoFastAnswer);
    }
}

}  // namespace nubo
