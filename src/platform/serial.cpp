// SPDX-License-Identifier: MIT
// The serial services over a port (a local device or a network port): arguments, the
// receive buffer, sending, the input flush and the drain before the end.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/capture.h"
#include "platform/local_port.h"
#include "platform/net_address.h"
#include "platform/net_port.h"
#include "platform/os.h"
#include "platform/port.h"
#include "platform/services.h"
#include "platform/sio.h"

namespace platform {

std::unique_ptr<Port> make_port(const std::string& path) {
    if (is_network_address(path)) return std::make_unique<NetPort>(path);
    return std::make_unique<LocalPort>(path);
}

}  // namespace platform

using namespace platform;

namespace {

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
    // No longer polled by the waits the close may take: what comes now is not received.
    p.open = false;
    p.device->close(p.gone);
    p.device.reset();
    p.fd = -1;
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
        if (p.device->queued_output() <= 0 || p.gone) return;
        int64_t now = now_ns();
        if (now >= deadline) break;
        wait_for(0, std::min(deadline, now + 10'000'000));
    }
    // Left over (flow control holds it): discarded, so that closing does not wait for it.
    p.device->discard_output();
}

// 'S', 'C' or 'R' on one modem-control line.
int modem_line(int port, char cmd, int bit) {
    end_putc_run();
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (cmd != 'S' && cmd != 'C' && cmd != 'R') return SIO_BAD_CMD;
    if (!p->open) return SIO_NOT_ENABLED;
    int rc = p->device->modem_line(cmd, bit);
    if (rc < 0) return p->gone ? 0 : SIO_TIMEOUT;
    return rc;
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
    std::unique_ptr<Port> device = make_port(path);
    // The exit closes it too should the run end in one of the waits of open().
    services().opening = device.get();
    int rc = device->open(baud_code);
    services().opening = nullptr;
    if (rc < 0) return rc;

    p->device = std::move(device);
    p->fd = p->device->fd();
    p->open = true;
    p->gone = false;
    p->code = baud_code;
    p->path = path;
    p->store = p->take = p->pending = 0;
    p->taking = false;
    return 0;
}

int SioRxFlush(int port) {
    PortState* p = port_state(port);
    if (!p) return SIO_NO_PORT;
    if (!p->open) return SIO_NOT_ENABLED;
    bool after_putc = p->after_putc;
    end_putc_run();
    if (!p->gone && !after_putc) p->device->flush_input();
    p->store = p->take = p->pending = 0;
    capture_flushed(*p);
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
        ssize_t n = p->device->write(byte);
        if (n == 1) break;
        if (n == -EAGAIN || n == -EINTR || n == 0) {
            if (deadline == 0) deadline = now_ns() + 1'000'000'000;
            if (now_ns() >= deadline || esc_typed(services().console)) return SIO_TIMEOUT;
            wait_for(kWakeTx | kWakeEsc, deadline, port);
            if (p->gone) return SIO_TIMEOUT;
            continue;
        }
        if (n == -EIO || n == -EPIPE || n == -ECONNRESET) {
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
    close_device(*p);
    return 0;
}
