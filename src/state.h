// SPDX-License-Identifier: MIT
// The program's module-level state, in one place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/log_file.h"

namespace nubo {

inline constexpr int16_t maj_version = 2;
inline constexpr int16_t min_version = 1;
inline constexpr size_t kRxSize = 1024;

extern int16_t comport;   // serial port, 0-based
extern int16_t baudcode;  // speed code for SioReset; 99 until the speed table matched
extern int16_t irqnum;    // interrupt line; 0 keeps the port's own
extern int16_t vfc;       // 1 when the link answer shows a high-speed connection

// Received bytes are stored here by the serial services; read as a zero-terminated text.
extern char rxbuff[kRxSize];

extern std::string logname;   // log path (log mode)
extern std::string diag_cmd;  // link-diagnostics command
extern std::string vf_cmd;    // fast-diagnostics command
extern std::string cfgline;   // configuration line being reported

extern std::FILE* cmdfile;  // open only while the command file is read
extern std::FILE* cfgfile;
extern platform::LogFile logfile;

}  // namespace nubo
