// SPDX-License-Identifier: MIT
// The clock, the one wait that every service sleeps in, and reception into the buffer.
#include "platform/services.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    warn("%s: %s", port.path.c_str(), port.device->gone_reason());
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

// How long the clean-up may take once an exit signal has come, so that the run ends
// within 200 ms of it.
constexpr int64_t kEndingTimeNs = 150'000'000;

// Ports a path forgot to close.
void close_open_ports() {
    for (int port = 0; port < kPorts; ++port)
        if (g_services.ports[port].open) SioDone(port);
}

void run_signal_handler(int signo) {
    Services& s = g_services;
    if (s.ending) return;  // a second signal while the first one's clean-up runs
    s.ending = true;
    s.ending_by = now_ns() + kEndingTimeNs;
    if (s.exiting) {
        // exit() is under way (its screen output waited for room): finish its clean-up
        // and end with the signal's status; exit() cannot be called again.
        close_open_ports();
        restore_console_input();
        _exit(128 + signo);
    }
    if (s.on_signal) s.on_signal(signo);
    std::exit(128 + signo);
}

// The clean-up on every way out through exit(): ports a path forgot to close, the
// console's settings, then what is left for the screen.
void finish() {
    Services& s = g_services;
    s.exiting = true;
    close_open_ports();
    restore_console_input();
    flush_screen();
}

// One write() or send() to `channel`, whichever the descriptor takes.
ssize_t write_once(const Channel& channel, const char* data, size_t size) {
    return channel.socket ? os().send(channel.fd, data, size) : os().write(channel.fd, data, size);
}

// Writes out as much of the screen output as the screen takes at once, without waiting:
// printed text shows as soon as it is printed when nobody holds the screen up.
void write_screen_now() {
    ConsoleState& console = g_services.console;
    const Channel& out = g_services.out;
    if (console.flushing || out.poll_first) return;
    while (!console.screen.empty()) {
        ssize_t n = write_once(out, console.screen.data(), console.screen.size());
        if (n == -EINTR) continue;
        if (n <= 0) return;  // no room now: written out before the next sleep
        console.screen.erase(0, static_cast<size_t>(n));
    }
}

// The writer behind printf to stdout: the text joins the screen batch, so that it keeps its
// place among the modem's bytes, and stdio never writes to the descriptor itself, where it
// could block with the exit signals shut out.
ssize_t screen_cookie_write(void*, const char* data, size_t size) {
    screen_append(data, size);
    write_screen_now();
    return static_cast<ssize_t>(size);
}

void install_screen_stream() {
    cookie_io_functions_t io{};
    io.write = screen_cookie_write;
    std::FILE* stream = fopencookie(nullptr, "w", io);
    if (!stream) return;  // printf keeps writing to the descriptor as it is
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stdout);
    stdout = stream;
}

Channel make_channel(int fd) {
    Channel channel{fd};
    struct stat st {};
    if (os().fstat(fd, &st) < 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ||
        S_ISDIR(st.st_mode))
        return channel;  // a file takes what it is given without waiting for a reader
    if (S_ISSOCK(st.st_mode)) {
        channel.socket = true;
        return channel;
    }
    // A pipe, FIFO or terminal: a description of our own, non-blocking, so that the
    // description shared with the caller (a shell, a service manager) keeps its flags.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int own = os().open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (own >= 0) {
        channel.fd = own;
        return channel;
    }
    // No /proc, or a pipe whose reader has gone: write only when poll says there is room.
    channel.poll_first = true;
    return channel;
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
    g_services.console.screen.clear();
    g_services.console.screen.reserve(ConsoleState::kScreenMax);
    g_services.console.flushing = false;
    g_services.out = Channel{STDOUT_FILENO};
    g_services.err = Channel{STDERR_FILENO};
    g_services.ending = false;
    g_services.ending_by = 0;
    g_services.exiting = false;
    g_services.clock_base_ns = os().now_ns();
}

void prepare_channels() {
    g_services.out = make_channel(STDOUT_FILENO);
    g_services.err = make_channel(STDERR_FILENO);
}

bool wait_writable(int fd) {
    Services& s = g_services;
    int64_t deadline = s.ending ? s.ending_by : kNoDeadline;
    if (now_ns() >= deadline) return false;
    wait_for(kWakeOut, deadline, -1, fd);
    return !s.ending || now_ns() < s.ending_by;
}

bool write_waiting(const Channel& channel, const char* data, size_t size) {
    while (size > 0) {
        if (channel.poll_first && !wait_writable(channel.fd)) return false;
        // Small pieces after a poll: a blocking pipe takes up to PIPE_BUF without waiting.
        size_t piece = channel.poll_first ? std::min<size_t>(size, 512) : size;
        ssize_t n = write_once(channel, data, piece);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
            if (!channel.poll_first && !wait_writable(channel.fd)) return false;
        } else if (n != -EINTR) {
            return false;  // the reader is gone, or the descriptor failed
        }
    }
    return true;
}

void screen_append(const char* data, size_t size) {
    g_services.console.screen.append(data, size);
}

void restore_console_input() {
    ConsoleState& console = g_services.console;
    if (console.raw) {
        os().tcsetattr(STDIN_FILENO, &console.saved);
        console.raw = false;
    }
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
        ssize_t n = port.device->read(port.buf + port.store, chunk);
        if (n == -EAGAIN || n == -EINTR) break;
        if (n <= 0) {
            mark_gone(port);
            break;
        }
        size_t got = static_cast<size_t>(n);
        total += got;
        g_services.received += got;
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
    if (console.flushing || console.screen.empty()) return;
    console.flushing = true;
    // What cannot be written (the screen is gone, or a signal's clean-up ran out of time)
    // has nowhere to be shown.
    write_waiting(g_services.out, console.screen.data(), console.screen.size());
    console.screen.clear();
    console.flushing = false;
}

unsigned wait_for(unsigned what, int64_t deadline_ns, int tx_port, int out_fd, int in_fd) {
    Services& s = g_services;
    ConsoleState& console = s.console;
    for (;;) {
        // A signal that came in an earlier wait, or while a write waited for room.
        if (int signo = take_signal()) run_signal_handler(signo);

        pollfd fds[kPorts + 3];
        PortState* owners[kPorts + 3];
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
        nfds_t out_index = count;
        if (out_fd >= 0) {
            fds[count] = pollfd{out_fd, POLLOUT, 0};
            owners[count++] = nullptr;
        }
        nfds_t in_index = count;
        if (in_fd >= 0) {
            fds[count] = pollfd{in_fd, POLLIN, 0};
            owners[count++] = nullptr;
        }

        int64_t now = now_ns();
        int64_t until = deadline_ns;
        int64_t key_deadline = 0;
        if ((what & kWakeKey) && console.keys.pending(&key_deadline))
            until = std::min(until, key_deadline);
        int64_t timeout = until == kNoDeadline ? -1 : std::max<int64_t>(0, until - now);
        if (timeout != 0 && !console.flushing) {
            // Waiting for room on the screen, the nested wait takes in bytes and keys; they
            // are what this wait is for, and with the buffer full the port is no longer
            // polled, so they must end it here rather than in a poll that cannot see them.
            uint64_t received = s.received;
            flush_screen();
            unsigned ready = s.received != received ? kWakeRx : 0u;
            if (what & kWakeKey) {
                console.keys.tick(now_ns());
                if (console.keys.has_key()) ready |= kWakeKey;
            }
            if (ready & what) return ready & what;
        }

        int rc = os().poll(fds, count, timeout);
        if (int signo = take_signal()) run_signal_handler(signo);

        unsigned woke = 0;
        if (rc > 0) {
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (out_fd >= 0 && i == out_index) {
                    // Room, or an error that the next write will report.
                    woke |= kWakeOut;
                    continue;
                }
                if (in_fd >= 0 && i == in_index) {
                    woke |= kWakeIn;  // bytes, or an end or error that the read reports
                    continue;
                }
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
    prepare_channels();
    install_screen_stream();
    std::atexit(finish);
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
