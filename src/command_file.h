// SPDX-License-Identifier: MIT
// The modem command file, NUBO.CMD: which commands log mode sends.
#pragma once

#include <string>
#include <string_view>

namespace nubo {

// Takes the commands out of one piece of the command file: a piece holding "[Link diag] "
// or "[Link diag]\t" sets diag_cmd, one holding "[Fast diag] " or "[Fast diag]\t" sets
// vf_cmd, each to the piece's third word (blank, tab and newline separate words); with
// fewer than three words the command keeps its value.
void scan_command_piece(std::string_view piece, std::string& diag_cmd, std::string& vf_cmd);

// Reads NUBO.CMD from the current directory into diag_cmd and vf_cmd; status 2 if it
// cannot be opened.
void read_command_file();

}  // namespace nubo
