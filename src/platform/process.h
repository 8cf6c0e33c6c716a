// SPDX-License-Identifier: MIT
// Process set-up: the standard descriptors, and the exit signals (blocked everywhere but
// inside ppoll(); the handler only records them).
#pragma once

#include <csignal>

namespace platform {

inline constexpr int kExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

void block_exit_signals();
// Opens /dev/null on any of the standard descriptors that is closed.
void open_standard_fds();
// The exit signal caught since the last call, or 0.
int take_signal();

}  // namespace platform
