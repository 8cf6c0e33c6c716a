// SPDX-License-Identifier: MIT
// A pseudo-terminal whose slave side stands in for a serial port.
#pragma once

#include <string>

namespace modemsim {

struct Pty {
    int master = -1;
    int slave = -1;  // held open for the whole run, never read
    std::string path;
};

// Opens a pseudo-terminal pair, both descriptors close-on-exec and blocking, the slave in raw
// mode without software flow control. Returns an error text, empty on success; on failure
// whatever was opened is closed again.
std::string open_pty(Pty& pty);

void close_pty(Pty& pty);

}  // namespace modemsim
