// SPDX-License-Identifier: MIT
// A port on a serial server reached over TCP, whatever the server speaks on the connection:
// the address, the connection, the wait for the server's first words (a server that turns
// a client away says so in a line of text and closes), input dropped, and the way back.
// RawTcpPort (raw_tcp_port.h) passes data only; Rfc2217Port (rfc2217_port.h) speaks telnet
// with the com-port option.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net_address.h"
#include "platform/port.h"
#include "platform/tcp_connection.h"

namespace platform {

class NetPort : public Port {
  public:
    explicit NetPort(std::string path) : path_(std::move(path)) {}
    int open(int code) final;
    int fd() const final { return conn_.fd(); }
    void flush_input() override;
    int queued_output() final { return conn_.unsent(); }
    void discard_output() final { conn_.drop_queue(); }
    void close(bool gone) final;
    void abandon() final;
    const char* gone_reason() const final { return "connection closed by the server"; }

  protected:
    // What greeting() answers while the server is still to be waited for.
    static constexpr int kGreeting = 1;

    // One step of the wait for the server after the connect, at `now`: the server may
    // speak first until `quiet_until`. 0 when the port can go on, kGreeting to wait for
    // bytes until `wake_by`, else a serial error code after one line on standard error.
    virtual int greeting(int64_t now, int64_t quiet_until, int64_t& wake_by) = 0;
    // Whether we have spoken to the server: its text from then on is not taken for the
    // start of a refusal.
    virtual bool spoken() const { return false; }
    // After the greeting: puts the line as speed code `code` asks. 0, or a serial error
    // code after one line on standard error.
    virtual int set_line(int code) {
        (void)code;
        return 0;
    }
    // Turns bytes as they came into data bytes, appended to `data`.
    virtual void decode(const char* raw, size_t size, std::string& data) = 0;
    // What goes to the server last before the connection closes: at the close of an open
    // port (`at_close`), or when open() failed or was abandoned. Empty: nothing, and the
    // connection closes at once.
    virtual std::string last_words(bool at_close) = 0;

    // Sleeps until the server sends or `deadline`, and takes in what it sent; its text is
    // kept for the line that reports a refusal. 0 with `heard` telling whether data came,
    // or, when the server closed, the status refused() gives.
    int listen(int64_t deadline, bool& heard);
    // The server closed before the port was open: what it said decides the status.
    int refused();

    const std::string& path() const { return path_; }
    const NetAddress& address() const { return address_; }
    int code() const { return code_; }
    TcpConnection conn_;

  private:
    int greet();
    // Reads what has arrived and decodes it: a count of data bytes (0 is possible),
    // -EAGAIN when nothing came, or the end (-EPIPE) or error.
    ssize_t take(std::string& data);
    // Reads and drops what has arrived (the end, when it came, is remembered).
    void discard_input();
    // Puts back what open() changed and closes: open() failed, or the run ends while it
    // is under way.
    void fail_closed();
    // Sends the last commands, ends our side and gives the server a moment to take them
    // and close, so that they reach it before the connection goes.
    void send_last(const std::string& bytes);

    std::string path_;
    NetAddress address_;
    int code_ = 0;
    bool closing_ = false;  // fail_closed() is under way or done
    std::string text_;      // data that came before the port was open
};

}  // namespace platform
