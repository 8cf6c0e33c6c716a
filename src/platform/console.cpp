// SPDX-License-Identifier: MIT
// The console: keys from standard input, teletype output to standard output.
#include <unistd.h>

#include <cstdio>

#include "cp437.h"
#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"

using namespace platform;

namespace {

ConsoleState& console() {
    return services().console;
}

// Keys are read from the first key call on; the port's waits then watch standard input.
void start_keys() {
    console().active = true;
}

}  // namespace

int SioKeyPress() {
    ConsoleState& c = console();
    if (!c.active) {
        start_keys();
        wait_for(kWakeKey, 0);
    }
    int64_t deadline = 0;
    if (!c.keys.has_key() && c.keys.pending(&deadline) && now_ns() >= deadline)
        c.keys.tick(now_ns());
    return c.keys.has_key() ? 1 : 0;
}

int SioKeyRead() {
    ConsoleState& c = console();
    start_keys();
    while (!c.keys.has_key()) wait_for(kWakeKey, kNoDeadline);
    return c.keys.pop_key();
}

int SioCrtWrite(char byte) {
    ConsoleState& c = console();
    std::string_view glyph = nubo::cp437_screen(static_cast<unsigned char>(byte));
    // A full batch waits for room in the common wait, where the exit signals get in.
    if (c.screen.size() + glyph.size() > ConsoleState::kScreenMax) flush_screen();
    c.screen.append(glyph.data(), glyph.size());
    return 0;
}

void SioIdle(int port) {
    start_keys();
    if (port >= 0 && port < kPorts) {
        PortState& p = services().ports[port];
        if (p.open && !p.gone) p.device->idle();
    }
    wait_for(kWakeRx | kWakeKey, kNoDeadline);
}

void SioConsoleRaw() {
    ConsoleState& c = console();
    start_keys();
    if (c.raw) return;
    termios t{};
    if (os().tcgetattr(STDIN_FILENO, &t) < 0) return;  // not a terminal: keys come as they are
    c.saved = t;
    // Raw input: every key reaches the modem as its byte (Enter as CR, Ctrl-C as 3,
    // Ctrl-S as 19); output processing stays as it is.
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (os().tcsetattr(STDIN_FILENO, &t) == 0) c.raw = true;
}

void SioConsoleRestore() {
    // The keyboard first: the screen may have to wait for a reader.
    restore_console_input();
    flush_screen();
}

void SioClearScreen() {
    std::fflush(stdout);
    termios t{};
    if (os().tcgetattr(STDOUT_FILENO, &t) < 0) return;
    static const char kClear[] = "\x1b[H\x1b[2J";
    screen_append(kClear, sizeof kClear - 1);
}
