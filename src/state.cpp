// SPDX-License-Identifier: MIT
#include "state.h"

namespace nubo {

// Defines the shared globals with their start values, once for the whole program, however many
// files include state.h.
int16_t comport = 0;
int16_t baudcode = 99;
int16_t irqnum = 0;
int16_t vfc = 0;

char rxbuff[kRxSize] = {};

std::string logname;
std::string diag_cmd;
std::string vf_cmd;
std::string cfgline;

std::FILE* cmdfile = nullptr;
std::FILE* cfgfile = nullptr;
platform::LogFile logfile;

}  // namespace nubo
