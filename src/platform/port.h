// SPDX-License-Identifier: MIT
// What the serial services need of a port, whatever it is: a local serial device, or a
// serial server reached over TCP. The services keep the receive buffer, the common wait
// and the "device gone" rule; a port only moves bytes and sets its line.
//
// A port that has to wait (a name looked up, a connect, a server's answer, a close) sleeps
// only in the common wait, through wait_readable() and wait_writable() (services.h), never
// in a blocking system call or a poll of its own: the exit signals are let in there alone,
// and there the other ports' work (the holder look's slices) and the screen's output go on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The modem-control lines a port drives, as modem_lines() reports them.
enum ModemLine : int {
    kLineDtr = 1,
    kLineRts = 2,
};

class Port {
  public:
    virtual ~Port() = default;
    // Claims and opens the port and applies speed code `code` (0 to 9, or -1 to keep the
    // line as it is). 0, or a serial error code after one line on standard error; nothing
    // is left open after a failure.
    virtual int open(int code) = 0;
    // The descriptor the common wait polls.
    virtual int fd() const = 0;
    // Received data bytes, as read() answers: a count, -errno, 0 once the other side is gone.
    virtual ssize_t read(char* buffer, size_t size) = 0;
    // One byte to send: 1 when taken, -EAGAIN while there is no room, else -errno.
    virtual ssize_t write(char byte) = 0;
    // Raises (true) or lowers (false) DTR or RTS: 0, or -errno. A port without modem lines
    // has nothing to do.
    virtual int set_dtr(bool on) = 0;
    virtual int set_rts(bool on) = 0;
    // The modem lines that are up (kLineDtr, kLineRts), or -errno. A port without modem
    // lines reads them as up.
    virtual int modem_lines() = 0;
    // Discards what was received and not yet read.
    virtual void flush_input() = 0;
    // Bytes handed over but not yet on their way; 0 when none or it cannot be told.
    virtual int queued_output() = 0;
    // Drops what is still queued to be sent, so that closing does not wait for it.
    virtual void discard_output() = 0;
    // Puts the line back as the speed code given to open() asks and closes the port.
    // `gone`: the other side went away, so nothing more can reach it.
    virtual void close(bool gone) = 0;
    // The run ends while open() is under way (an exit signal in one of its waits): what
    // open() changed on the line so far is put back and the port closed. Nothing to do for
    // a port whose open() changes the line only once it can no longer fail.
    virtual void abandon() {}
    // What the line on standard error says when the port goes away.
    virtual const char* gone_reason() const = 0;
    // Work the port does while the program would sleep anyway, a slice that ends by
    // `until_ns` (monotonic); true while more is left.
    virtual bool work_while_waiting(int64_t until_ns) {
        (void)until_ns;
        return false;
    }
    // Terminal mode has nothing to do: the port may bring up to date what its close relies on.
    virtual void idle() {}
};

// The port that `path` names: a network address (SCHEME://..., its kind chosen by the
// scheme) or a device. For a scheme no kind takes, nullptr after one line on standard
// error.
std::unique_ptr<Port> make_port(const std::string& path);

}  // namespace platform
