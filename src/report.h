// SPDX-License-Identifier: MIT
// Report lines: values cut out of the modem's answer, and the boxed lines of the log.
//
// Every text built here uses '\n' for a line break; the log file writes it as CR LF.
// Box bytes are code page 437: 0xDA 0xC4 0xBF on top, 0xB3 at the sides, 0xC0 0xD9 below.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "extract.h"
#include "platform/text_file.h"

namespace nubo {

// The report line for one configuration line (its newline, if any, still on), with the
// value taken from `answer`: " \xB3 " label, padded to 25, value, padded to 70, "\xB3\n".
// False for a line that is not reported (comment, blank-led, 2 characters or fewer).
bool format_report_line(std::string_view cfgline, std::string_view answer, std::string& out);

// "Mon Sep 05 08:05:03 1994": English names, two-digit day, 24-hour clock.
std::string format_time24(const std::tm& now);

// The header, starting with the empty line that opens a report.
std::string header_line(const std::tm& now);

// The footer for port number `port` (1-based).
std::string footer_line(int port);

// Reports the module-level cfgline against rxbuff into the log (nothing for a skipped line).
void write_line_to_log();

// The report lines of the configuration that `config` reads, each reported into the log
// with write_line_to_log() through cfgline. At the fast-part marker, or at the end of a
// file without one, `fast` is asked: it runs the fast exchange when the connection is a
// high-speed one and returns true to go on with the lines after the marker, false to end
// the report lines there.
void write_config_lines(platform::DosTextReader& config, const std::function<bool()>& fast);

}  // namespace nubo
