// SPDX-License-Identifier: MIT
// Process set-up: the standard descriptors, and the exit signals (blocked everywhere but
// inside ppoll(); the handler only records them).
#pragma once

#include <csignal>

namespace platform {

// Every catchable signal whose default action ends the process (SIGXFSZ and SIGPIPE are
// ignored instead: they become write errors).
inline constexpr int kExitSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                       SIGIO,   SIGPWR,  SIGSTKFLT};

void block_exit_signals();
// Opens /dev/null on any of the standard descriptors that is closed.
void open_standard_fds();
// The exit signal caught since the last call, or 0.
int take_signal();

}  // namespace platform
