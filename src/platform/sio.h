// SPDX-License-Identifier: MIT
// Serial-port and console services.
//
//   serial.cpp   SioRxBuf           registers a port's receive buffer
//                SioIRQ             records a port's interrupt line
//                SioReset           opens a port at a speed, or as it is
//                SioRxFlush         discards what a port received
//                SioRTS             sets, clears or reads RTS
//                SioDTR             sets, clears or reads DTR
//                SioPutc            sends one byte
//                SioGetc            takes the oldest received byte, waiting for one
//                SioDone            closes a port and puts its settings back
//   wait.cpp     SioDelay           sleeps for a number of clock ticks
//                SioWaitRx          sleeps until bytes come or a tick is reached
//   clock.cpp    SioTimer           the clock ticks since start
//   console.cpp  SioKeyPress        whether a key is waiting
//                SioKeyRead         the next key
//                SioCrtWrite        shows one byte on the screen
//                SioIdle            terminal mode's sleep until a key or a byte
//                SioConsoleRaw      puts the keyboard into raw mode
//                SioConsoleRestore  puts the keyboard back
//                SioClearScreen     clears the screen
//   capture.cpp  SioCapture         copies what a port receives to the capture file
//   exit.cpp     SioStartup         call first: signals blocked, clock started
//                SioOnSignal        the handler run for an exit signal
//
// This is the whole interface between the program and the system it runs on. Ports are
// numbered 0 to 3; port N is what NUBO_COM<N+1> names, else /dev/ttyS<N>: a serial device
// on this machine or a serial server on the network (rfc2217://, tcp://, socket://); port.h
// says what a port does. Results are 0 or more on success and a negative serial error code
// on failure.
//
// Reception: once a buffer is registered and the port is open, every byte received is
// stored into that buffer in arrival order, from its first byte after each flush and
// wrapping after its last; nothing else is ever written into it. Bytes are taken off the
// port whenever the program is inside one of these services (every wait sleeps in the
// kernel and stores what arrives meanwhile), so the program can read the buffer as text
// between calls without any lock. From the first SioGetc on (terminal mode takes its bytes
// that way and reads no text out of the buffer), the port is read instead through a larger
// block of the services' own, what was pending first.
//
// Waits never spin: they sleep in ppoll() until a byte, a key, or their deadline. The exit
// signals (every catchable signal whose default action ends the process) are blocked except
// inside those sleeps; when one arrives, the handler given to SioOnSignal runs from the
// program's own flow.
#pragma once

#include <cstdint>

// Serial error codes.
enum SioError : int {
    SIO_TIMEOUT = -1,      // timed out waiting for input or output (or the device is gone)
    SIO_NOT_ENABLED = -2,  // port not open
    SIO_NO_BUFFER = -3,    // no receive buffer registered
    SIO_NO_PORT = -4,      // no such port
    SIO_BAD_CMD = -5,      // modem-control command not 'S', 'C' or 'R'
    SIO_BAD_SIZE = -10,    // bad buffer size code
    SIO_BAD_SPEED = -11,   // bad speed code, or the device did not take the settings
    SIO_NO_UART = -14,     // device missing, unreadable or not a terminal
    SIO_IN_USE = -15,      // port already enabled (here or by another program)
    SIO_BAD_IRQ = -17,     // no such interrupt line
};

// --- serial.cpp ---

// Receive buffer of 2^(size_code+3) bytes for `port`; refused for an open port.
int SioRxBuf(int port, char* buffer, int size_code);
// Records the interrupt line (0..7); the driver owns the real one. Refused for an open port.
int SioIRQ(int port, int irq);
// Opens the port: speed codes 0..9 (300..115200 bit/s, 8N1, raw); -1 keeps speed and format.
int SioReset(int port, int baud_code);
// Discards what was received; the next byte is stored at the buffer's start. Directly after
// SioPutc it keeps what arrived after that last byte went out.
int SioRxFlush(int port);
// Modem-control lines: 'S' sets, 'C' clears, 'R' reads (1 set, 0 clear).
int SioRTS(int port, char cmd);
int SioDTR(int port, char cmd);
// Sends one byte, waiting up to about a second for room.
int SioPutc(int port, char byte);
// The oldest received byte not yet taken (0..255), waiting up to `timeout` ticks; else -1.
// When all are taken, the screen output is written out before more are taken in, and after
// a block of only a few bytes the line is given 100 us to gather more.
int SioGetc(int port, int timeout);
// Closes the port, puts its settings back; after a fixed speed DTR and RTS drop.
int SioDone(int port);

// --- wait.cpp ---

// Returns after the tick count has changed `ticks` times; received bytes are stored meanwhile.
int SioDelay(int ticks);
// Sleeps until new bytes are stored for `port` (returns 1) or SioTimer() reaches
// `deadline` (returns 0).
int SioWaitRx(int port, int32_t deadline);

// --- clock.cpp ---

// Clock ticks (65536/1193182 s each, 18.2 a second) since start, on the monotonic clock.
int32_t SioTimer();

// --- console.cpp ---

// Keyboard: non-zero when a key is waiting; the next key (low byte its character code, 0 for
// cursor, function and Alt keys; high byte a scan code), waiting for one if needed.
int SioKeyPress();
int SioKeyRead();
// Shows one byte as a teletype: CR, LF, BS and BEL act, every other byte shows its code
// page 437 glyph. Output is batched; it is written out before any sleep, before SioGetc takes
// in more, and at exit.
int SioCrtWrite(char byte);
// Terminal mode: writes out pending screen output, then sleeps until a key, a received
// byte, or a pending Esc becomes a key.
void SioIdle(int port);
// Puts the keyboard into raw mode (when standard input is a terminal); it is put back by
// SioConsoleRestore and at every exit.
void SioConsoleRaw();
void SioConsoleRestore();
// Clears the screen and homes the cursor, only when standard output is a terminal.
void SioClearScreen();

// --- capture.cpp ---

// Log mode's capture of the modem's answers into the file NUBO_CAPTURE names, if any: from
// this call on, every byte received on `port` also goes there, in records of part `part`
// ("link", "fast"; see capture_format.h), and so does each flush of its input. The first
// call opens the file; one that cannot be opened or written costs one line on standard
// error, and the run goes on without a capture.
void SioCapture(int port, const char* part);

// --- exit.cpp ---

// Call first: blocks the exit signals, ignores SIGPIPE and SIGXFSZ, starts the clock.
void SioStartup();
// Runs `handler(signo)` from the program's flow when an exit signal arrives.
void SioOnSignal(void (*handler)(int signo));
