// SPDX-License-Identifier: MIT
// The dialogue with the modem in log mode: a command and a carriage return out, then a
// wait for "OK\r\n" in the receive buffer.
#pragma once

#include <string>

namespace nubo {

inline constexpr int kLinkPause = 18;   // ticks of quiet before the link command
inline constexpr int kFastPause = 20;   // ticks before the fast command
inline constexpr int kOkTimeout = 545;  // ticks to wait for "OK" (about 30 s)

// Sends cmd and a carriage return, one byte at a time.
void send_command(const std::string& cmd);

// 0 when "OK\r\n" stood in the receive buffer before the time ran out, 1 otherwise.
int wait_for_ok();

// The link-diagnostics exchange; status 5 without an answer.
void link_exchange();
// The fast-diagnostics exchange; status 6 without an answer.
void fast_exchange();

}  // namespace nubo
