// SPDX-License-Identifier: MIT
// A port on a serial server reached over TCP: raw (data only, the server's settings apply)
// or telnet with the com-port option (speed, format and modem lines set remotely).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net_address.h"
#include "platform/os.h"
#include "platform/port.h"
#include "platform/telnet.h"

namespace platform {

class NetPort final : public Port {
  public:
    explicit NetPort(std::string path) : path_(std::move(path)) {}
    int open(int code) override;
    int fd() const override { return fd_; }
    ssize_t read(char* buffer, size_t size) override;
    ssize_t write(char byte) override;
    int modem_line(char cmd, int bit) override;
    void flush_input() override;
    int queued_output() override;
    void discard_output() override;
    void close(bool gone) override;
    void abandon() override;
    const char* gone_reason() const override { return "connection closed by the server"; }

  private:
    int look_up(std::vector<SocketAddress>& addresses);
    int connect_any(const std::vector<SocketAddress>& addresses);
    int greet();
    int set_line(int code);
    // Reads what has arrived, through the telnet session on a telnet port. A count of
    // data bytes (0 is possible), -EAGAIN when nothing came, or the end (-EPIPE) or error.
    ssize_t take(std::string& data);
    // The server closed before the port was open: what it said decides the status.
    int refused();
    void send_out(const std::string& bytes);
    // Sends what is queued as far as the socket takes it: 0, or the failure.
    ssize_t flush_out();
    // Reads and drops what has arrived (the end, when it came, is remembered).
    void discard_input();
    // Puts back what was set (once the queries were answered) and closes: open() failed,
    // or the run ends while it is under way.
    void fail_closed();
    // Sends the last commands, ends our side and gives the server a moment to take them
    // and close, so that they reach it before the connection goes.
    void send_last(const std::string& bytes);

    std::string path_;
    NetAddress address_;
    int fd_ = -1;
    int code_ = 0;
    telnet::Session session_;
    bool queried_ = false;  // the settings in force before are known and new ones were sent
    bool closing_ = false;  // fail_closed() is under way or done
    telnet::LineSettings saved_;
    std::string out_;      // bytes to send that the socket did not take yet
    bool ended_ = false;   // the server closed or reset the connection
    int lines_ = 0;        // modem lines as last set (TIOCM_RTS, TIOCM_DTR)
    std::string decoded_;  // data bytes of one read
    std::string text_;     // data that came before the port was open
};

}  // namespace platform
