// SPDX-License-Identifier: MIT
// The serial device over termios: claiming and opening the device, line settings saved and
// put back, modem-control lines, sending and receiving.
#include "platform/local_port.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

constexpr speed_t kSpeeds[] = {B300,  B600,   B1200,  B2400,  B4800,
                               B9600, B19200, B38400, B57600, B115200};

// Settings for speed code `code` starting from the device's own: raw processing always;
// for codes 0 to 9 also the speed, 8N1, receiver on, modem status ignored, no flow control.
termios line_settings(const termios& saved, int code) {
    termios raw = saved;
    cfmakeraw(&raw);
    termios t = saved;
    t.c_iflag = raw.c_iflag & ~(IXOFF | IXANY);
    t.c_oflag = raw.c_oflag;
    t.c_lflag = raw.c_lflag;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (code >= 0) {
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        cfsetospeed(&t, kSpeeds[code]);
        cfsetispeed(&t, kSpeeds[code]);
    }
    return t;
}

}  // namespace

void LocalPort::close_device() {
    claim_.release();
    fd_ = -1;
}

int LocalPort::open(int baud_code) {
    const std::string& path = path_;
    int fd = claim_.take(path);
    if (fd < 0) return fd;
    termios saved{};
    if (os().tcgetattr(fd, &saved) < 0) {
        warn("%s: not a terminal device", path.c_str());
        claim_.release();
        return SIO_NO_UART;
    }

    fd_ = fd;
    code_ = baud_code;
    saved_ = saved;

    termios wanted = line_settings(saved, baud_code);
    termios got{};
    bool taken = os().tcsetattr(fd, &wanted) == 0 && os().tcgetattr(fd, &got) == 0;
    if (taken && baud_code >= 0) {
        taken = cfgetospeed(&got) == kSpeeds[baud_code] && (got.c_cflag & CSIZE) == CS8;
    }
    if (!taken) {
        warn("%s: the device does not take the line settings", path.c_str());
        os().tcsetattr(fd, &saved);
        close_device();
        return SIO_BAD_SPEED;
    }
    // Made in the waits that follow: the pause before the first command, terminal mode's
    // first idle moment.
    look_.start(fd);
    return 0;
}

void LocalPort::idle() {
    // Once more while terminal mode has nothing to do, at most once a second and at most
    // one part in 50 of the time, however long a look takes on a machine of many processes.
    constexpr int64_t kAgainNs = 1'000'000'000;
    if (fd_ < 0 || look_.running()) return;
    if (now_ns() - look_.ended_ns() >= std::max(kAgainNs, 50 * look_.cost_ns())) look_.start(fd_);
}

ssize_t LocalPort::read(char* buffer, size_t size) {
    return os().read(fd_, buffer, size);
}

ssize_t LocalPort::write(char byte) {
    return os().write(fd_, &byte, 1);
}

namespace {

// A pseudo-terminal has no modem-control lines: nothing to set, and they read as up.
bool lacks_modem_lines(int rc) {
    return rc == -ENOTTY || rc == -EINVAL;
}

}  // namespace

int LocalPort::set_line(int bit, bool on) {
    int bits = bit;
    int rc = os().ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits);
    if (rc < 0 && !lacks_modem_lines(rc)) return rc;
    return 0;
}

int LocalPort::modem_lines() {
    int bits = 0;
    int rc = os().ioctl(fd_, TIOCMGET, &bits);
    if (lacks_modem_lines(rc)) return kLineDtr | kLineRts;
    if (rc < 0) return rc;
    return ((bits & TIOCM_DTR) ? kLineDtr : 0) | ((bits & TIOCM_RTS) ? kLineRts : 0);
}

void LocalPort::flush_input() {
    os().tcflush(fd_, TCIFLUSH);
}

int LocalPort::queued_output() {
    int queued = 0;
    if (os().ioctl(fd_, TIOCOUTQ, &queued) < 0) return 0;
    return queued;
}

void LocalPort::discard_output() {
    os().tcflush(fd_, TCOFLUSH);
}

void LocalPort::close(bool gone) {
    // Another process that holds the device open (a dialer, a getty waiting for a call)
    // keeps it open after us: its settings go back exactly as found, and what it has yet
    // to read stays. Whether one does was seen while the program waited; a run that never
    // waited looks now.
    bool last = !gone && !look_.held();
    termios t = saved_;
    if (code_ >= 0) {
        int bits = TIOCM_DTR | TIOCM_RTS;
        os().ioctl(fd_, TIOCMBIC, &bits);
    } else if (last) {
        // Our close is the last: it must not drop DTR, the lines stay as they were found.
        t.c_cflag &= ~HUPCL;
    }
    // Input still pending would be discarded by the close anyway; once echo is back on in
    // the settings put back it would be sent back to the modem.
    if (last) os().tcflush(fd_, TCIFLUSH);
    os().tcsetattr(fd_, &t);
    close_device();
}

}  // namespace platform
