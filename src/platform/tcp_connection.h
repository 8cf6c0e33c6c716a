// SPDX-License-Identifier: MIT
// A TCP connection to a serial server, as the network ports use it: the name looked up and
// each of its addresses tried in turn, then reads and sends on the socket that never block.
// What the socket does not take is queued, and goes before anything sent after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/net_address.h"
#include "platform/os.h"

namespace platform {

class TcpConnection {
  public:
    // The most a port reads at a time where it decodes what it reads.
    static constexpr size_t kReadSize = 4096;

    // Looks up the address's host and connects to the first of its addresses that answers
    // within five seconds: 0, or SIO_NO_UART after one line on standard error about `path`.
    int open(const std::string& path, const NetAddress& address);
    int fd() const { return fd_; }
    // The server closed or reset the connection, as a read found.
    bool ended() const { return ended_; }

    // Bytes as they came, as read() answers; the end or a failure is remembered (ended()).
    ssize_t read(char* buffer, size_t size);
    // Sends `size` bytes after what is queued: the count the socket took, -EAGAIN while
    // the queue is not through, or -errno. What it does not take is the caller's.
    ssize_t send(const char* data, size_t size);
    // Sends what is queued before anything new: 0 once the queue is through, else -EAGAIN
    // while the socket has no room, or the failure.
    ssize_t make_room();
    // Queues `bytes` and sends the queue as far as the socket takes it: 0, or the failure
    // (-EAGAIN: the rest waits in the queue).
    ssize_t queue(const std::string& bytes);
    // Bytes handed over and not yet on their way: the queue and the socket's own.
    int unsent();
    // Drops the queue, so that closing does not wait for it.
    void drop_queue() { out_.clear(); }
    // Nothing more will be sent; the server sees the end after what was.
    void shutdown_send();
    void close();

  private:
    int look_up(const std::string& path, const NetAddress& address,
                std::vector<SocketAddress>& addresses);
    int connect_any(const std::string& path, const std::vector<SocketAddress>& addresses);
    // Sends the queue as far as the socket takes it: 0, or the failure.
    ssize_t flush();

    int fd_ = -1;
    bool ended_ = false;
    std::string out_;  // bytes to send that the socket did not take yet
};

}  // namespace platform
