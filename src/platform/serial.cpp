// SPDX-License-Identifier: MIT
// The serial services over a port (a local device or a network port): arguments, the
// receive buffer, sending, the input flush and the drain before the end.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/capture.h"
#include "platform/os.h"
#include "platform/port.h"
#include "platform/services.h"
#include "platform/sio.h"

using namespace platform;

namespace {

// What a serial call on a port checks before it starts.
struct Call {
    bool open;             // the port must be open (else SIO_NOT_ENABLED), or closed (SIO_IN_USE)
    bool ends_run = true;  // the call first ends a run of sends (see SioRxFlush)
    int bad_argument = 0;  // an argument found wrong, told after the number, before the state
};

struct Started {
    PortState* port;  // nullptr when the call ends with `error`
    int error;
};

// The start of every serial call on a port: the run of sends ended (every call but SioPutc
// ends it; SioRxFlush looks at it first), the port's number checked, then `call`'s argument
// error if any, then whether the port is open or closed as the call needs.
Started start(int port, Call call) {
    if (call.ends_run) end_putc_run();
    if (port < 0 || port >= kPorts) return {nullptr, SIO_NO_PORT};
    if (call.bad_argument != 0) return {nullptr, call.bad_argument};
    PortState& p = services().ports[port];
    if (call.open && !p.open) return {nullptr, SIO_NOT_ENABLED};
    if (!call.open && p.open) return {nullptr, SIO_IN_USE};
    return {&p, 0};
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

// A block of fewer bytes than this is followed by a pause of kGatherNs before the next.
constexpr size_t kSmallBlock = 1024;
constexpr int64_t kGatherNs = 100'000;

// From the first SioGetc on, reception goes to a block of the services' own (terminal mode
// reads no text out of the registered buffer): what is pending moves there, oldest first.
void take_in_blocks(PortState& p) {
    p.block.resize(kTakeBlock);
    for (size_t i = 0; i < p.pending; ++i) p.block[i] = p.buf[(p.take + i) % p.size];
    p.buf = p.block.data();
    p.size = p.block.size();
    p.take = 0;
    p.store = p.pending;
    p.last_block = 0;
    p.taking = true;
}

// The one place where the letters of SioRTS and SioDTR become the port's operations on
// `line`: 'S' raises it, 'C' lowers it, 'R' reads it (1 up, 0 down).
int modem_line(int port, char cmd, ModemLine line) {
    bool known = cmd == 'S' || cmd == 'C' || cmd == 'R';
    auto [p, error] = start(port, {.open = true, .bad_argument = known ? 0 : SIO_BAD_CMD});
    if (!p) return error;
    Port& device = *p->device;
    int rc = 0;
    if (cmd == 'R') {
        rc = device.modem_lines();
        if (rc >= 0) return (rc & line) ? 1 : 0;
    } else {
        bool on = cmd == 'S';
        rc = line == kLineDtr ? device.set_dtr(on) : device.set_rts(on);
        if (rc >= 0) return 0;
    }
    // A port that went away has no lines left to set or read.
    return p->gone ? 0 : SIO_TIMEOUT;
}

}  // namespace

int SioRxBuf(int port, char* buffer, int size_code) {
    auto [p, error] = start(port, {.open = false});
    if (!p) return error;
    if (size_code < 0 || size_code > 7 || buffer == nullptr) return SIO_BAD_SIZE;
    p->registered = buffer;
    p->registered_size = size_t{1} << (size_code + 3);
    return 0;
}

int SioIRQ(int port, int irq) {
    auto [p, error] = start(port, {.open = false});
    if (!p) return error;
    if (irq < 0 || irq > 7) return SIO_BAD_IRQ;
    p->irq = irq;
    return 0;
}

int SioReset(int port, int baud_code) {
    auto [p, error] = start(port, {.open = false});
    if (!p) return error;
    if (!p->registered) return SIO_NO_BUFFER;
    if (baud_code < -1 || baud_code > 9) return SIO_BAD_SPEED;

    std::string path = device_path(port);
    std::unique_ptr<Port> device = make_port(path);
    if (!device) return SIO_NO_UART;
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
    p->buf = p->registered;
    p->size = p->registered_size;
    p->store = p->take = p->pending = 0;
    p->taking = false;
    return 0;
}

int SioRxFlush(int port) {
    auto [p, error] = start(port, {.open = true, .ends_run = false});
    if (!p) return error;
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
    return modem_line(port, cmd, kLineRts);
}
int SioDTR(int port, char cmd) {
    return modem_line(port, cmd, kLineDtr);
}

int SioPutc(int port, char byte) {
    auto [p, error] = start(port, {.open = true, .ends_run = false});
    if (!p) return error;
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
    auto [p, error] = start(port, {.open = true});
    if (!p) return error;
    if (!p->taking) take_in_blocks(*p);
    if (p->pending == 0) {
        // What the last block brought goes to the screen before the next is taken in.
        flush_screen();
        // A line that delivers in small pieces (a serial server passing on each few dozen
        // bytes its device gives) is given a moment to gather more after a small block: read
        // as it trickles in, it costs the program and the server a system call and a
        // wake-up every few hundred bytes. A fast line fills large blocks and never waits;
        // a quiet one ends the pause with nothing taken, and the next wait sleeps.
        if (timeout == 0 && p->last_block > 0 && p->last_block < kSmallBlock)
            os().poll(nullptr, 0, kGatherNs);
        // Polls the keyboard too, so keys are seen while bytes keep coming.
        int64_t deadline = timeout > 0 ? tick_time_ns(SioTimer() + timeout) : 0;
        wait_for(kWakeRx, deadline);
        p->last_block = p->pending;
    }
    if (p->pending == 0) return SIO_TIMEOUT;
    unsigned char c = static_cast<unsigned char>(p->buf[p->take]);
    p->take = (p->take + 1) % p->size;
    // Emptied: the next read fills the block from its start, in one call.
    if (--p->pending == 0) p->take = p->store = 0;
    return c;
}

int SioDone(int port) {
    auto [p, error] = start(port, {.open = true});
    if (!p) return error;
    drain_output(*p);
    close_device(*p);
    return 0;
}
