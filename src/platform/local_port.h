// SPDX-License-Identifier: MIT
// A serial device on this machine, driven through termios: claimed the ways the other
// programs on the system claim it, its settings saved and put back.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <memory>
#include <string>

#include "platform/claim.h"
#include "platform/port.h"

namespace platform {

class LocalPort final : public Port {
  public:
    explicit LocalPort(std::string path) : path_(std::move(path)) {}
    int open(int code) override;
    int fd() const override { return fd_; }
    ssize_t read(char* buffer, size_t size) override;
    ssize_t write(char byte) override;
    int set_dtr(bool on) override { return set_line(TIOCM_DTR, on); }
    int set_rts(bool on) override { return set_line(TIOCM_RTS, on); }
    int modem_lines() override;
    void flush_input() override;
    int queued_output() override;
    void discard_output() override;
    void close(bool gone) override;
    const char* gone_reason() const override { return "device gone (hang-up or unplugged)"; }
    bool work_while_waiting(int64_t until_ns) override { return look_.step(until_ns); }
    void idle() override;

  private:
    // Raises or lowers the modem line `bit` (TIOCM_DTR, TIOCM_RTS).
    int set_line(int bit, bool on);
    void close_device();

    std::string path_;
    int fd_ = -1;
    int code_ = 0;
    termios saved_{};
    PortClaim claim_;  // lock file, flock and exclusive mark; owns the descriptor
    // Whether another process has the device open, which decides what the close leaves.
    HolderLook look_;
};

}  // namespace platform
