// SPDX-License-Identifier: MIT
// The one wait that every service sleeps in, and reception into the buffer.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/capture.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

// Keys decoded ahead of terminal mode, which takes one per pass and sends it. Beyond this
// standard input is left unread, so that keys are read about as fast as the port takes
// them and a pipe's writer waits (a file piped in is never held in memory).
constexpr size_t kKeysAhead = 4096;

// Whether standard input is read now. Past kKeysAhead only to finish an Esc or a sequence
// already begun, a byte at a time: its 50 ms would otherwise run out while the input waits
// and turn a cursor key into the Esc that ends the mode.
bool wants_keys(const ConsoleState& console) {
    if (!console.active || console.ended) return false;
    size_t queued = console.keys.queued();
    return queued < kKeysAhead || (console.keys.pending(nullptr) && queued < 2 * kKeysAhead);
}

// kWakeKey when a key is ready, kWakeEsc when an Esc typed at the keyboard waits.
unsigned key_wakes(const ConsoleState& console) {
    unsigned ready = console.keys.has_key() ? kWakeKey : 0u;
    if (esc_typed(console)) ready |= kWakeEsc;
    return ready;
}

void mark_gone(PortState& port) {
    if (port.gone) return;
    port.gone = true;
    warn("%s: %s", port.path.c_str(), port.device->gone_reason());
}

void read_keys(ConsoleState& console) {
    unsigned char bytes[256];
    size_t size = console.keys.queued() < kKeysAhead ? sizeof bytes : 1;
    ssize_t n = os().read(STDIN_FILENO, bytes, size);
    if (n == -EAGAIN || n == -EINTR) return;
    if (n <= 0) {
        console.ended = true;
        console.keys.end_of_input();
        return;
    }
    int64_t now = now_ns();
    for (ssize_t i = 0; i < n; ++i) console.keys.feed(bytes[i], now);
}

constexpr int64_t kSliceNs = 1'000'000;

// One slice of every open port's work; true while some is left.
bool work_slice(int64_t until_ns) {
    bool more = false;
    for (auto& port : services().ports)
        if (port.open && !port.gone && port.device->work_while_waiting(until_ns)) more = true;
    return more;
}

}  // namespace

bool esc_typed(const ConsoleState& console) {
    return console.active && console.raw && console.keys.esc_queued();
}

void end_putc_run() {
    for (auto& port : services().ports) port.after_putc = false;
}

size_t receive(PortState& port) {
    if (!port.open || port.gone || port.size == 0) return 0;
    size_t total = 0;
    // Bounded, so that a line that never pauses cannot keep the program in here.
    for (int round = 0; round < 64; ++round) {
        size_t room = port.taking ? port.size - port.pending : port.size;
        if (room == 0) break;
        size_t chunk = std::min(room, port.size - port.store);
        ssize_t n = port.device->read(port.buf + port.store, chunk);
        if (n == -EAGAIN || n == -EINTR) break;
        if (n <= 0) {
            mark_gone(port);
            break;
        }
        size_t got = static_cast<size_t>(n);
        capture_received(port, port.buf + port.store, got);
        total += got;
        services().received += got;
        port.store = (port.store + got) % port.size;
        if (port.pending + got >= port.size) {
            // Only without a taker: the oldest bytes were stored over.
            port.pending = port.size;
            port.take = port.store;
        } else {
            port.pending += got;
        }
        if (got < chunk) break;
    }
    return total;
}

namespace {

// The descriptors one pass of wait_for polls, each entry with what it stands for: a port
// (bytes to take in, room to send), the keyboard, or the caller's own out and in
// descriptors.
struct PollSet {
    enum class Kind : unsigned char { port, keys, out, in };
    static constexpr int kMax = kPorts + 3;

    pollfd fds[kMax];
    Kind kinds[kMax];
    PortState* ports[kMax];  // the port of each port entry
    nfds_t count = 0;

    void add(int fd, short events, Kind kind, PortState* port = nullptr) {
        fds[count] = pollfd{fd, events, 0};
        kinds[count] = kind;
        ports[count++] = port;
    }
};

// Every open port, for its bytes while its buffer has room (and for room to send when
// `what` asks for it on `tx_port`), the keyboard while keys are wanted, and the caller's
// descriptors.
void build_poll_set(PollSet& set, unsigned what, int tx_port, int out_fd, int in_fd) {
    Services& s = services();
    for (int i = 0; i < kPorts; ++i) {
        PortState& port = s.ports[i];
        if (!port.open || port.gone) continue;
        short events = 0;
        if (!port.taking || port.pending < port.size) events |= POLLIN;
        if ((what & kWakeTx) && i == tx_port) events |= POLLOUT;
        set.add(port.fd, events, PollSet::Kind::port, &port);
    }
    if (wants_keys(s.console)) set.add(STDIN_FILENO, POLLIN, PollSet::Kind::keys);
    if (out_fd >= 0) set.add(out_fd, POLLOUT, PollSet::Kind::out);
    if (in_fd >= 0) set.add(in_fd, POLLIN, PollSet::Kind::in);
}

// The key wakes as of now, once an Esc or a sequence whose 50 ms ran out is decided.
unsigned keys_ready(ConsoleState& console) {
    console.keys.tick(now_ns());
    return key_wakes(console);
}

// Writes the screen output out before the sleep; the wakes in `what` that came meanwhile.
// Waiting for room on the screen, the nested wait takes in bytes and keys; they are what
// this wait is for, and with the buffer full the port is no longer polled, so they must
// end it here rather than in a poll that cannot see them.
unsigned flush_before_sleep(unsigned what, bool key_wake) {
    Services& s = services();
    uint64_t received = s.received;
    flush_screen();
    unsigned ready = s.received != received ? kWakeRx : 0u;
    if (key_wake) ready |= keys_ready(s.console);
    return ready & what;
}

// A port's poll events: its bytes taken in (kWakeRx), room to send (kWakeTx).
unsigned port_ready(PortState& port, short revents) {
    unsigned woke = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        if (receive(port) > 0) {
            woke |= kWakeRx;
        } else if (!(revents & POLLIN)) {
            // A hang-up with nothing left to read: the device is gone.
            mark_gone(port);
        }
    }
    if (revents & POLLOUT) woke |= kWakeTx;
    return woke;
}

// Standard input's poll events: its bytes decoded into keys, or its end.
void keyboard_ready(ConsoleState& console, short revents) {
    if (revents & POLLNVAL) {
        console.ended = true;
        console.keys.end_of_input();
    } else {
        read_keys(console);
    }
}

// What the poll found, entry by entry: bytes and keys are taken in, and the wakes they
// and the caller's descriptors give are returned.
unsigned dispatch(const PollSet& set, ConsoleState& console) {
    unsigned woke = 0;
    for (nfds_t i = 0; i < set.count; ++i) {
        short revents = set.fds[i].revents;
        if (revents == 0) continue;
        switch (set.kinds[i]) {
            case PollSet::Kind::port:
                woke |= port_ready(*set.ports[i], revents);
                break;
            case PollSet::Kind::keys:
                keyboard_ready(console, revents);
                break;
            case PollSet::Kind::out:
                woke |= kWakeOut;  // room, or an error that the next write will report
                break;
            case PollSet::Kind::in:
                woke |= kWakeIn;  // bytes, or an end or error that the read reports
                break;
        }
    }
    return woke;
}

}  // namespace

// Each pass builds the poll set, writes the screen output out, does the ports' work while
// it would sleep, sleeps in the one poll, and takes in what the poll found.
unsigned wait_for(unsigned what, int64_t deadline_ns, int tx_port, int out_fd, int in_fd) {
    ConsoleState& console = services().console;
    const bool key_wake = (what & (kWakeKey | kWakeEsc)) != 0;
    for (;;) {
        // A signal that came in an earlier wait, or while a write waited for room.
        if (int signo = take_signal()) run_signal_handler(signo);

        PollSet set;
        build_poll_set(set, what, tx_port, out_fd, in_fd);

        // The sleep ends at the deadline, or sooner where a pending Esc or sequence of
        // keys must be decided.
        int64_t now = now_ns();
        int64_t until = deadline_ns;
        int64_t key_deadline = 0;
        if (key_wake && console.keys.pending(&key_deadline)) until = std::min(until, key_deadline);
        int64_t timeout = until == kNoDeadline ? -1 : std::max<int64_t>(0, until - now);
        if (timeout != 0 && !console.flushing) {
            if (unsigned ready = flush_before_sleep(what, key_wake)) return ready;
        }

        // The ports' own work is done here, where the program would sleep: a slice at a
        // time with a poll that does not sleep in between, so that a byte or a key that
        // comes meanwhile waits at most one slice.
        if (timeout != 0 && work_slice(std::min(until, now_ns() + kSliceNs))) timeout = 0;

        int rc = os().poll(set.fds, set.count, timeout);
        if (int signo = take_signal()) run_signal_handler(signo);

        unsigned woke = rc > 0 ? dispatch(set, console) : 0u;
        if (key_wake) woke |= keys_ready(console);
        if (woke & what) return woke & what;
        if (deadline_ns != kNoDeadline && now_ns() >= deadline_ns) return 0;
    }
}

}  // namespace platform

using namespace platform;

int SioDelay(int ticks) {
    end_putc_run();
    int64_t deadline = tick_time_ns(SioTimer() + ticks);
    while (now_ns() < deadline) wait_for(0, deadline);
    return 0;
}

int SioWaitRx(int port, int32_t deadline) {
    end_putc_run();
    if (port < 0 || port >= kPorts) return 0;
    return (wait_for(kWakeRx, tick_time_ns(deadline)) & kWakeRx) ? 1 : 0;
}

namespace platform {

bool wait_readable(int fd, int64_t deadline_ns) {
    return (wait_for(kWakeIn, deadline_ns, -1, -1, fd) & kWakeIn) != 0;
}

bool wait_writable(int fd, int64_t deadline_ns) {
    return (wait_for(kWakeOut, deadline_ns, -1, fd) & kWakeOut) != 0;
}

}  // namespace platform
