// SPDX-License-Identifier: MIT
// State shared by the serial and console services, and the one wait they all use
// (services.cpp, clock.cpp, wait.cpp, screen.cpp, exit.cpp). Internal to the platform layer.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keys.h"
#include "platform/port.h"

namespace platform {

inline constexpr int kPorts = 4;
inline constexpr int64_t kNoDeadline = INT64_MAX;

// What terminal mode reads the port through once it takes bytes with SioGetc: larger
// blocks than a receive buffer holds take fewer system calls per byte from a line that
// delivers faster than the screen takes it.
inline constexpr size_t kTakeBlock = 16 * 1024;

struct PortState {
    // Receive buffer, registered before the port is opened.
    char* registered = nullptr;
    size_t registered_size = 0;
    int irq = 0;
    // Where reception stores: the registered buffer, or once SioGetc is used `block`.
    char* buf = nullptr;
    size_t size = 0;
    std::vector<char> block;

    bool open = false;
    bool gone = false;  // hung up or unplugged: no longer polled
    int fd = -1;
    int code = 0;  // speed code given to SioReset
    std::string path;
    std::unique_ptr<Port> device;  // open while `open`

    // Reception: `store` is where the next byte goes; `pending` bytes ending there have not
    // been taken by SioGetc, the oldest at `take`.
    size_t store = 0;
    size_t take = 0;
    size_t pending = 0;
    // Set once SioGetc is used: reception then goes to `block` and leaves in the kernel
    // what it cannot hold rather than overwrite bytes not yet taken.
    bool taking = false;
    size_t last_block = 0;  // bytes the last refill of `block` took in
    size_t last_refill = 0;
    // The last serial call on this port was SioPutc.
    bool after_putc = false;
};

struct ConsoleState {
    bool active = false;  // keys are read (terminal mode)
    bool ended = false;   // standard input reached its end
    bool raw = false;     // `saved` holds the settings to put back
    termios saved{};
    KeyDecoder keys;
    // Screen output not yet written: the program's printf text and the modem's bytes, in
    // the order they came. Up to kScreenMax is batched before it has to wait for room.
    static constexpr size_t kScreenMax = 64 * 1024;
    std::string screen;
    bool flushing = false;  // flush_screen is under way (its wait must not start another)
};

// A standard descriptor as the services write to it: never blocking in the kernel, so
// that a reader who does not read cannot hold the program with the exit signals shut out.
struct Channel {
    int fd = -1;
    bool socket = false;      // written with send(MSG_DONTWAIT)
    bool poll_first = false;  // a description that may block: wait for room before writing
};

struct Services {
    PortState ports[kPorts];
    ConsoleState console;
    int64_t clock_base_ns = 0;
    void (*on_signal)(int) = nullptr;
    Channel out{STDOUT_FILENO};
    Channel err{STDERR_FILENO};
    // The run is ending on a signal: waits end by `ending_by`, so that the whole exit takes
    // a fraction of a second.
    bool ending = false;
    int64_t ending_by = 0;
    bool exiting = false;     // exit() has begun: a signal now only finishes the clean-up
    uint64_t received = 0;    // bytes read from all ports so far, to tell that a wait took some
    Port* opening = nullptr;  // a port whose open() is under way (SioReset)
};

Services& services();
// Back to the state at start (tests); closes nothing.
void reset_services();

// What a wait can end on.
enum Wake : unsigned {
    kWakeRx = 1,
    kWakeKey = 2,
    kWakeTx = 4,
    kWakeOut = 8,
    kWakeIn = 16,
    kWakeEsc = 32,  // an Esc typed at the keyboard waits among the keys (esc_typed)
};

// Terminal mode's keys come from a keyboard and an Esc is among those not yet taken: the
// user wants out, and keys before it that the port has no room for are not waited for.
// (Piped keys are sent in order: their Esc ends the mode when it is reached.)
bool esc_typed(const ConsoleState& console);

// Sleeps in the kernel until something in `what` happens (bytes stored for a port, a key
// ready, room to send on `tx_port`, room to write on `out_fd`, `in_fd` readable or its
// connect done) or the monotonic clock
// reaches deadline_ns; a deadline already past polls once. Received bytes and typed keys
// are taken in whatever `what` is. Pending screen output is written out before sleeping.
// An exit signal that arrived runs the program's handler from here. Returns the reasons
// woken for, 0 at the deadline.
unsigned wait_for(unsigned what, int64_t deadline_ns, int tx_port = -1, int out_fd = -1,
                  int in_fd = -1);

// Writes all of `data` to `channel`, waiting for room in the common wait. False when the
// descriptor fails, or when the run is ending on a signal and its time is up.
bool write_waiting(const Channel& channel, const char* data, size_t size);
// The program's own output (the screen, the log): waits in the common wait until `fd` can
// take more, with no limit but the time a run ending on a signal has left; false when that
// is up. A port waits with wait_writable() below instead, which keeps its own deadline.
bool wait_room_to_write(int fd);
// A port's waits, in the common wait (port.h says why there): until `fd` is readable (bytes,
// an end or an error that the read reports; a lookup's answer), or writable (room, a
// connect done), or the monotonic clock reaches `deadline_ns` (kNoDeadline: no limit).
// True when woken for `fd`, false at the deadline.
bool wait_readable(int fd, int64_t deadline_ns);
bool wait_writable(int fd, int64_t deadline_ns);
// Sets up the two standard channels (start-up): a private non-blocking file description
// for a pipe, FIFO or device, so that the caller's own description keeps its flags.
void prepare_channels();
// Adds text to the screen output (written out before the next sleep and at exit).
void screen_append(const char* data, size_t size);
// Puts standard input's settings back if the console made it raw.
void restore_console_input();

// Every serial call but SioPutc ends a run of sends (see SioRxFlush).
void end_putc_run();

// Takes what the device has into the port's buffer; the count stored.
size_t receive(PortState& port);
// Writes out the batched screen output.
void flush_screen();
// Makes printf to stdout join the screen output (start-up).
void install_screen_stream();
// Runs the program's handler for an exit signal that arrived, then exits with 128 plus
// its number; from the program's own flow only (the waits).
void run_signal_handler(int signo);

int64_t now_ns();
// Monotonic time at which SioTimer() reaches `tick`.
int64_t tick_time_ns(int32_t tick);

}  // namespace platform
