// SPDX-License-Identifier: MIT
// The way out: the clean-up on every exit, the exit signals' handler, and the start-up
// that arranges both.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/exit_status.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sio.h"

namespace platform {

namespace {

// How long the clean-up may take once an exit signal has come, so that the run ends
// within 200 ms of it.
constexpr int64_t kEndingTimeNs = 150'000'000;

// Ports a path forgot to close, and one whose opening the run ends in.
void close_open_ports() {
    if (Port* opening = services().opening) {
        services().opening = nullptr;
        opening->abandon();
    }
    for (int port = 0; port < kPorts; ++port)
        if (services().ports[port].open) SioDone(port);
}

// The clean-up on every way out through exit(): ports a path forgot to close, the
// console's settings, then what is left for the screen.
void finish() {
    Services& s = services();
    s.exiting = true;
    close_open_ports();
    restore_console_input();
    flush_screen();
}

}  // namespace

void run_signal_handler(int signo) {
    Services& s = services();
    if (s.ending) return;  // a second signal while the first one's clean-up runs
    s.ending = true;
    s.ending_by = now_ns() + kEndingTimeNs;
    if (s.exiting) {
        // exit() is under way (its screen output waited for room): finish its clean-up
        // and end with the signal's status; exit() cannot be called again.
        close_open_ports();
        restore_console_input();
        _exit(signal_status(signo));
    }
    if (s.on_signal) s.on_signal(signo);
    std::exit(signal_status(signo));
}

void restore_console_input() {
    ConsoleState& console = services().console;
    if (console.raw) {
        os().tcsetattr(STDIN_FILENO, &console.saved);
        console.raw = false;
    }
}

}  // namespace platform

using namespace platform;

void SioStartup() {
    open_standard_fds();
    block_exit_signals();
    reset_services();
    prepare_channels();
    install_screen_stream();
    std::atexit(finish);
}

void SioOnSignal(void (*handler)(int signo)) {
    services().on_signal = handler;
}
