// SPDX-License-Identifier: MIT
// The clock, the one wait that every service sleeps in, and reception into the buffer.
#include "platform/services.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "platform/process.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

Services g_services;

// One tick is 65536/1193182 s, the PC timer's period.
constexpr int64_t kTickNum = 65536LL * 1'000'000'000LL;
constexpr int64_t kTickDen = 1193182;

void mark_gone(PortState& port) {
    if (port.gone) return;
    port.gone = true;
    warn("%s: device gone (hang-up or unplugged)", port.path.c_str());
}

void read_keys(ConsoleState& console) {
    unsigned char bytes[256];
    ssize_t n = os().read(STDIN_FILENO, bytes, sizeof bytes);
    if (n == -EAGAIN || n == -EINTR) return;
    if (n <= 0) {
        console.ended = true;
        console.keys.end_of_input();
        return;
    }
    int64_t now = now_ns();
    for (ssize_t i = 0; i < n; ++i) console.keys.feed(bytes[i], now);
}

void run_signal_handler(int signo) {
    if (g_services.on_signal) g_services.on_signal(signo);
    std::exit(128 + signo);
}

}  // namespace

Services& services() {
    return g_services;
}

void reset_services() {
    for (auto& port : g_services.ports) port = PortState{};
    g_services.console.active = false;
    g_services.console.ended = false;
    g_services.console.raw = false;
    g_services.console.keys = KeyDecoder{};
    g_services.console.screen_len = 0;
    g_services.clock_base_ns = os().now_ns();
}

int64_t now_ns() {
    return os().now_ns();
}

int64_t tick_time_ns(int32_t tick) {
    __int128 t = static_cast<__int128>(tick) * kTickNum;
    return g_services.clock_base_ns + static_cast<int64_t>((t + kTickDen - 1) / kTickDen);
}

void end_putc_run() {
    for (auto& port : g_services.ports) port.after_putc = false;
}

size_t receive(PortState& port) {
    if (!port.open || port.gone || port.size == 0) return 0;
    size_t total = 0;
    // Bounded, so that a line that never pauses cannot keep the program in here.
    for (int round = 0; round < 64; ++round) {
        size_t room = port.taking ? port.size - port.pending : port.size;
        if (room == 0) break;
        size_t chunk = std::min(room, port.size - port.store);
        ssize_t n = os().read(port.fd, port.buf + port.store, chunk);
        if (n == -EAGAIN || n == -EINTR) break;
        if (n <= 0) {
            mark_gone(port);
            break;
        }
        size_t got = static_cast<size_t>(n);
        total += got;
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

void flush_screen() {
    ConsoleState& console = g_services.console;
    size_t done = 0;
    while (done < console.screen_len) {
        ssize_t n = os().write(STDOUT_FILENO, console.screen + done, console.screen_len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == -EAGAIN) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            os().poll(&out, 1, 100'000'000);
        } else if (n != -EINTR) {
            break;  // the screen is gone; nothing to show it on
        }
    }
    console.screen_len = 0;
}

unsigned wait_for(unsigned what, int64_t deadline_ns, int tx_port) {
    Services& s = g_services;
    ConsoleState& console = s.console;
    for (;;) {
        pollfd fds[kPorts + 1];
        PortState* owners[kPorts + 1];
        nfds_t count = 0;
        for (int i = 0; i < kPorts; ++i) {
            PortState& port = s.ports[i];
            if (!port.open || port.gone) continue;
            short events = 0;
            if (!port.taking || port.pending < port.size) events |= POLLIN;
            if ((what & kWakeTx) && i == tx_port) events |= POLLOUT;
            fds[count] = pollfd{port.fd, events, 0};
            owners[count++] = &port;
        }
        bool keys = console.active && !console.ended;
        if (keys) {
            fds[count] = pollfd{STDIN_FILENO, POLLIN, 0};
            owners[count++] = nullptr;
        }

        int64_t now = now_ns();
        int64_t until = deadline_ns;
        int64_t key_deadline = 0;
        if ((what & kWakeKey) && console.keys.pending(&key_deadline))
            until = std::min(until, key_deadline);
        int64_t timeout = until == kNoDeadline ? -1 : std::max<int64_t>(0, until - now);
        if (timeout != 0) flush_screen();

        int rc = os().poll(fds, count, timeout);
        if (int signo = take_signal()) run_signal_handler(signo);

        unsigned woke = 0;
        if (rc > 0) {
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (owners[i] == nullptr) {
                    if (fds[i].revents & POLLNVAL) {
                        console.ended = true;
                        console.keys.end_of_input();
                    } else {
                        read_keys(console);
                    }
                    continue;
                }
                PortState& port = *owners[i];
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
                    if (receive(port) > 0) {
                        woke |= kWakeRx;
                    } else if (!(fds[i].revents & POLLIN)) {
                        // A hang-up with nothing left to read: the device is gone.
                        mark_gone(port);
                    }
                }
                if (fds[i].revents & POLLOUT) woke |= kWakeTx;
            }
        }
        if (what & kWakeKey) {
            console.keys.tick(now_ns());
            if (console.keys.has_key()) woke |= kWakeKey;
        }
        if (woke & what) return woke & what;
        if (deadline_ns != kNoDeadline && now_ns() >= deadline_ns) return 0;
    }
}

}  // namespace platform

using namespace platform;

void SioStartup() {
    open_standard_fds();
    block_exit_signals();
    reset_services();
    std::atexit([] { SioConsoleRestore(); });
}

void SioOnSignal(void (*handler)(int signo)) {
    services().on_signal = handler;
}

int32_t SioTimer() {
    __int128 elapsed = now_ns() - services().clock_base_ns;
    return static_cast<int32_t>(elapsed * kTickDen / kTickNum);
}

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
