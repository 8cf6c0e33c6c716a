// SPDX-License-Identifier: MIT
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace modemsim {

namespace {

std::string open_both(Pty& pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0) return std::string("posix_openpt: ") + std::strerror(errno);
    int flags = fcntl(pty.master, F_GETFD);
    if (flags < 0 || fcntl(pty.master, F_SETFD, flags | FD_CLOEXEC) != 0) {
        return std::string("fcntl: ") + std::strerror(errno);
    }
    if (grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        return std::string("grantpt/unlockpt: ") + std::strerror(errno);
    }
    const char* name = ptsname(pty.master);
    if (!name) return std::string("ptsname: ") + std::strerror(errno);
    pty.path = name;

    // Holding a slave descriptor ourselves means the line never hangs up between two
    // programs that open and close it; it also keeps the raw settings below in place.
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) return pty.path + ": " + std::strerror(errno);
    termios tio{};
    if (tcgetattr(pty.slave, &tio) != 0) return pty.path + ": " + std::strerror(errno);
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (tcsetattr(pty.slave, TCSANOW, &tio) != 0) return pty.path + ": " + std::strerror(errno);
    return {};
}

}  // namespace

std::string open_pty(Pty& pty) {
    std::string error = open_both(pty);
    if (!error.empty()) close_pty(pty);
    return error;
}

void close_pty(Pty& pty) {
    if (pty.slave >= 0) close(pty.slave);
    if (pty.master >= 0) close(pty.master);
    pty.slave = pty.master = -1;
}

}  // namespace modemsim
