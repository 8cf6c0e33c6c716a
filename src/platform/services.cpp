// SPDX-License-Identifier: MIT
// The state the serial and console services share, and its reset.
#include "platform/services.h"

#include <unistd.h>

#include "platform/capture.h"
#include "platform/keys.h"
#include "platform/os.h"

namespace platform {

namespace {

Services g_services;

}  // namespace

Services& services() {
    return g_services;
}

void reset_services() {
    for (auto& port : g_services.ports) port = PortState{};
    g_services.console.active = false;
    g_services.console.ended = false;
    // Only the flag is dropped: the terminal keeps its settings, so restore_console_input() has to
    // run before this if they are to be put back.
    g_services.console.raw = false;
    g_services.console.keys = KeyDecoder{};
    g_services.console.screen.clear();
    // Room for a full batch up front, so that appends up to kScreenMax do not reallocate.
    g_services.console.screen.reserve(ConsoleState::kScreenMax);
    g_services.console.flushing = false;
    // The plain descriptors again, without what prepare_channels() found out or opened for them.
    g_services.out = Channel{STDOUT_FILENO};
    g_services.err = Channel{STDERR_FILENO};
    g_services.ending = false;
    g_services.ending_by = 0;
    g_services.exiting = false;
    g_services.clock_base_ns = os().now_ns();
    reset_capture();
}

}  // namespace platform
