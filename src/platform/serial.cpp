// SPDX-License-Identifier: MIT
// The serial port over termios: claiming and opening the device, line settings saved and
// put back, modem-control lines, sending and receiving.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/claim.h"
#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

using namespace platform;

namespace {

constexpr speed_t kSpeeds[] = {B300,  B600,   B1200,  B2400,  B4800,
                               B9600, B19200, B38400, B57600, B115200};

PortState* port_state(int port) {
    if (port < 0 || port >= kPorts) return nullptr;
    return &services().ports[port];
}

std::string device_path(int port) {
    char name[] = "NUBO_COM1";
    name[8] = static_cast<char>('1' + port);
    const char* path = os().getenv(name);
    if (path && *path) return path;
    return "/dev/ttyS" + std::to_string(port);
}

void close_device(PortState& p) {
    p.claim.release();
    p.fd = -1;
    p.open = false;
    p.gone = false;
}

// Lets what was sent leave the line before the lines drop and the settings change: at 300
// bit/s the last keys typed before Esc take a good part of a second. Sleeps in the common
// wait; at most a second, or 100 ms when the run ends on a signal.
void drain_output(PortState& p) {
    if (p.gone) return;
    int64_t limit = services().ending ? 100'000'000 : 1'000'000'000;
    int64_t deadline = now_ns() + limit;
    for (;;) {
        int queued = 0;
        if (os().ioctl(p.fd, TIOCOUTQ, &queued) < 0 || queued <= 0 || p.gone) return;
        int64_t now = now_ns();
        if (now >= deadline) break;
        wait_for(0, std::min(deadline, now + 10'000'000));
    }
    // Left over (flow control holds it): discarded, so that closing does not wait for it.
    os().tcflush(p.fd, TCOFLUSH);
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

// 'S', 'C' or 'R' on one modem-control line.
int modem_line(int port, char cmd, int bit) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (cmd != 'S' && cmd != 'C' && cmd != 'R') return SIO_BAD_CMD;
    if (!p->open) return SIO_NOT_ENABLED;
    int bits = bit;
    int rc = 0;
    if (cmd == 'S') rc = os().ioctl(p->fd, TIOCMBIS, &bits);
    if (cmd == 'C') rc = os().ioctl(p->fd, TIOCMBIC, &bits);
    if (cmd == 'R') rc = os().ioctl(p->fd, TIOCMGET, &bits);
    // A pseudo-terminal has no modem-control lines: nothing to do, and they read as set.
    if (rc == -ENOTTY || rc == -EINVAL) return cmd == 'R' ? 1 : 0;
    if (rc < 0) return p->gone ? 0 : SIO_TIMEOUT;
    return cmd == 'R' ? ((bits & bit) ? 1 : 0) : 0;
}

}  // namespace

int SioRxBuf(int port, char* buffer, int size_code) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (p->open) return SIO_IN_USE;
    if (size_code < 0 || size_code > 7 || buffer == nullptr) return SIO_BAD_SIZE;
    p->buf = buffer;
    p->size = size_t{1} << (size_code + 3);
    return 0;
}

int SioIRQ(int port, int irq) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (p->open) return SIO_IN_USE;
    if (irq < 0 || irq > 7) return SIO_BAD_IRQ;
    p->irq = irq;
    return 0;
}

int SioReset(int port, int baud_code) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (p->open) return SIO_IN_USE;
    if (!p->buf) return SIO_NO_BUFFER;
    if (baud_code < -1 || baud_code > 9) return SIO_BAD_SPEED;

    std::string path = device_path(port);
    int fd = p->claim.take(path);
    if (fd < 0) return fd;
    termios saved{};
    if (os().tcgetattr(fd, &saved) < 0) {
        warn("%s: not a terminal device", path.c_str());
        p->claim.release();
        return SIO_NO_UART;
    }

    p->fd = fd;
    p->open = true;
    p->gone = false;
    p->code = baud_code;
    p->saved = saved;
    p->path = path;
    p->store = p->take = p->pending = 0;
    p->taking = false;

    termios wanted = line_settings(saved, baud_code);
    termios got{};
    bool taken = os().tcsetattr(fd, &wanted) == 0 && os().tcgetattr(fd, &got) == 0;
    if (taken && baud_code >= 0) {
        taken = cfgetospeed(&got) == kSpeeds[baud_code] && (got.c_cflag & CSIZE) == CS8;
    }
    if (!taken) {
        warn("%s: the device does not take the line settings", path.c_str());
        os().tcsetattr(fd, &saved);
        close_device(*p);
        return SIO_BAD_SPEED;
    }
    return 0;
}

int SioRxFlush(int port) {
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (!p->open) return SIO_NOT_ENABLED;
    bool after_putc = p->after_putc;
    end_putc_run();
    if (!p->gone && !after_putc) os().tcflush(p->fd, TCIFLUSH);
    p->store = p->take = p->pending = 0;
    // Right after a send, what is waiting arrived after the last byte went out: the start
    // of the answer, which a fast peer sends within microseconds. It is kept, stored from
    // the buffer's start as if it had come after the flush.
    if (after_putc) receive(*p);
    return 0;
}

int SioRTS(int port, char cmd) {
    return modem_line(port, cmd, TIOCM_RTS);
}
int SioDTR(int port, char cmd) {
    return modem_line(port, cmd, TIOCM_DTR);
}

int SioPutc(int port, char byte) {
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (!p->open) return SIO_NOT_ENABLED;
    // What has arrived so far came before this byte.
    receive(*p);
    if (p->gone) return SIO_TIMEOUT;
    int64_t deadline = 0;
    for (;;) {
        ssize_t n = os().write(p->fd, &byte, 1);
        if (n == 1) break;
        if (n == -EAGAIN || n == -EINTR || n == 0) {
            if (deadline == 0) deadline = now_ns() + 1'000'000'000;
            if (now_ns() >= deadline) return SIO_TIMEOUT;
            wait_for(kWakeTx, deadline, port);
            if (p->gone) return SIO_TIMEOUT;
            continue;
        }
        if (n == -EIO) {
            receive(*p);  // tells a hang-up apart from a passing error
        }
        return SIO_TIMEOUT;
    }
    end_putc_run();
    p->after_putc = true;
    return 0;
}

int SioGetc(int port, int timeout) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (!p->open) return SIO_NOT_ENABLED;
    p->taking = true;
    if (p->pending == 0) {
        // Polls the keyboard too, so keys are seen while bytes keep coming.
        int64_t deadline = timeout > 0 ? tick_time_ns(SioTimer() + timeout) : 0;
        wait_for(kWakeRx, deadline);
    }
    if (p->pending == 0) return SIO_TIMEOUT;
    unsigned char c = static_cast<unsigned char>(p->buf[p->take]);
    p->take = (p->take + 1) % p->size;
    --p->pending;
    return c;
}

int SioDone(int port) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (!p->open) return SIO_NOT_ENABLED;
    drain_output(*p);
    // Another process that holds the device open (a dialer, a getty waiting for a call)
    // keeps it open after us: its settings go back exactly as found, and what it has yet
    // to read stays.
    bool last = !p->gone && !held_elsewhere(p->fd);
    termios t = p->saved;
    if (p->code >= 0) {
        int bits = TIOCM_DTR | TIOCM_RTS;
        os().ioctl(p->fd, TIOCMBIC, &bits);
    } else if (last) {
        // Our close is the last: it must not drop DTR, the lines stay as they were found.
        t.c_cflag &= ~HUPCL;
    }
    // Input still pending would be discarded by the close anyway; once echo is back on in
    // the settings put back it would be sent back to the modem.
    if (last) os().tcflush(p->fd, TCIFLUSH);
    os().tcsetattr(p->fd, &t);
    close_device(*p);
    return 0;
}
