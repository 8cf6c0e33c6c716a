// SPDX-License-Identifier: MIT
// The serial device over termios: claiming and opening the device, line settings saved and
// put back, modem-control lines, sending and receiving.
#include "platform/local_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

constexpr speed_t kSpeeds[] = {B300,  B600,   B1200,  B2400,  B4800,
                               B9600, B19200, B38400, B57600, B115200};

void report_open_failure(const std::string& path, int err) {
    const char* hint =
        (err == EACCES || err == EPERM) ? " (is the user in the dialout group?)" : "";
    warn("%s: %s%s", path.c_str(), std::strerror(err), hint);
}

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
    release_device(fd_, claim_);
    os().close(fd_);
    release_lock_file(claim_);
    fd_ = -1;
}

int LocalPort::open(int baud_code) {
    const std::string& path = path_;
    // The lock file comes before the open: a port that another program has locked is
    // not even opened (opening raises DTR and RTS).
    Claim claim;
    if (claim_lock_file(path, claim) < 0) return SIO_IN_USE;
    int fd = os().open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd == -EBUSY) {
        warn("%s: in use by another program (marked exclusive)", path.c_str());
        release_lock_file(claim);
        return SIO_IN_USE;
    }
    if (fd < 0) {
        report_open_failure(path, -fd);
        release_lock_file(claim);
        return SIO_NO_UART;
    }
    // The other claims come before anything touches the device, so that a port in use by
    // another program is left exactly as it is.
    if (claim_device(fd, path) < 0) {
        os().close(fd);
        release_lock_file(claim);
        return SIO_IN_USE;
    }
    termios saved{};
    if (os().tcgetattr(fd, &saved) < 0) {
        warn("%s: not a terminal device", path.c_str());
        os().close(fd);
        release_lock_file(claim);
        return SIO_NO_UART;
    }
    mark_exclusive(fd, claim);

    claim_ = claim;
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
    return 0;
}

ssize_t LocalPort::read(char* buffer, size_t size) {
    return os().read(fd_, buffer, size);
}

ssize_t LocalPort::write(char byte) {
    return os().write(fd_, &byte, 1);
}

int LocalPort::modem_line(char cmd, int bit) {
    int bits = bit;
    int rc = 0;
    if (cmd == 'S') rc = os().ioctl(fd_, TIOCMBIS, &bits);
    if (cmd == 'C') rc = os().ioctl(fd_, TIOCMBIC, &bits);
    if (cmd == 'R') rc = os().ioctl(fd_, TIOCMGET, &bits);
    // A pseudo-terminal has no modem-control lines: nothing to do, and they read as set.
    if (rc == -ENOTTY || rc == -EINVAL) return cmd == 'R' ? 1 : 0;
    if (rc < 0) return rc;
    return cmd == 'R' ? ((bits & bit) ? 1 : 0) : 0;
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

void LocalPort::close(bool) {
    if (code_ >= 0) {
        int bits = TIOCM_DTR | TIOCM_RTS;
        os().ioctl(fd_, TIOCMBIC, &bits);
        os().tcsetattr(fd_, &saved_);
    } else {
        // Closing must not drop DTR: the lines stay as they were found.
        termios t = saved_;
        t.c_cflag &= ~HUPCL;
        os().tcsetattr(fd_, &t);
    }
    close_device();
}

}  // namespace platform
