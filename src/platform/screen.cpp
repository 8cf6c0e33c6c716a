// SPDX-License-Identifier: MIT
// The screen and standard error: printf's text batched with the modem's bytes, and
// writes that wait for room in the common wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/os.h"
#include "platform/services.h"

namespace platform {

namespace {

// One write() or send() to `channel`, whichever the descriptor takes.
ssize_t write_once(const Channel& channel, const char* data, size_t size) {
    return channel.socket ? os().send(channel.fd, data, size) : os().write(channel.fd, data, size);
}

// Writes out as much of the screen output as the screen takes at once, without waiting:
// printed text shows as soon as it is printed when nobody holds the screen up.
void write_screen_now() {
    ConsoleState& console = services().console;
    const Channel& out = services().out;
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

void install_screen_stream() {
    cookie_io_functions_t io{};
    io.write = screen_cookie_write;
    std::FILE* stream = fopencookie(nullptr, "w", io);
    if (!stream) return;  // printf keeps writing to the descriptor as it is
    std::setvbuf(stream, nullptr, _IONBF, 0);
    std::fflush(stdout);
    stdout = stream;
}

void prepare_channels() {
    services().out = make_channel(STDOUT_FILENO);
    services().err = make_channel(STDERR_FILENO);
}

bool wait_room_to_write(int fd) {
    Services& s = services();
    int64_t deadline = s.ending ? s.ending_by : kNoDeadline;
    if (now_ns() >= deadline) return false;
    wait_for(kWakeOut, deadline, -1, fd);
    return !s.ending || now_ns() < s.ending_by;
}

bool write_waiting(const Channel& channel, const char* data, size_t size) {
    while (size > 0) {
        if (channel.poll_first && !wait_room_to_write(channel.fd)) return false;
        // Small pieces after a poll: a blocking pipe takes up to PIPE_BUF without waiting.
        size_t piece = channel.poll_first ? std::min<size_t>(size, 512) : size;
        ssize_t n = write_once(channel, data, piece);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
            if (!channel.poll_first && !wait_room_to_write(channel.fd)) return false;
        } else if (n != -EINTR) {
            return false;  // the reader is gone, or the descriptor failed
        }
    }
    return true;
}

void screen_append(const char* data, size_t size) {
    services().console.screen.append(data, size);
}

void flush_screen() {
    ConsoleState& console = services().console;
    if (console.flushing || console.screen.empty()) return;
    console.flushing = true;
    // What cannot be written (the screen is gone, or a signal's clean-up ran out of time)
    // has nowhere to be shown.
    write_waiting(services().out, console.screen.data(), console.screen.size());
    console.screen.clear();
    console.flushing = false;
}

}  // namespace platform
