// SPDX-License-Identifier: MIT
// The connection behind a network port: the lookup and the connect, both waited for in
// the common wait, and the socket's reads and sends.
#include "platform/tcp_connection.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

// Opens a TCP connection for a port, then moves bytes over it without blocking. open() runs
// look_up() and hands the addresses to connect_any(), which leaves the connected socket in fd_ for
// the later calls. Outgoing bytes share out_: queue() appends and flush() sends from the front,
// while send() passes nothing new to the socket until make_room() has emptied the queue, so the
// order holds.
constexpr int64_t kConnectLimit = 5'000'000'000;  // per address

std::string connect_reason(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        case ETIMEDOUT:
            return "connection timed out";
        default:
            return std::strerror(err);
    }
}

}  // namespace

int TcpConnection::open(const std::string& path, const NetAddress& address) {
    std::vector<SocketAddress> addresses;
    if (int rc = look_up(path, address, addresses); rc < 0) return rc;
    return connect_any(path, addresses);
}

int TcpConnection::look_up(const std::string& path, const NetAddress& address,
                           std::vector<SocketAddress>& addresses) {
    int fd = os().lookup_start(address.host, address.port);
    if (fd < 0) {
        warn("%s: name not found (%s)", path.c_str(), std::strerror(-fd));
        return SIO_NO_UART;
    }
    std::string error;
    for (;;) {
        int rc = os().lookup_finish(fd, addresses, error);
        if (rc == 0) break;
        if (rc != -EAGAIN) {
            warn("%s: name not found (%s)", path.c_str(), error.c_str());
            return SIO_NO_UART;
        }
        // The resolver runs elsewhere; the exit signals get in here.
        wait_readable(fd, kNoDeadline);
    }
    if (addresses.empty()) {
        warn("%s: name not found (no address)", path.c_str());
        return SIO_NO_UART;
    }
    return 0;
}

int TcpConnection::connect_any(const std::string& path,
                               const std::vector<SocketAddress>& addresses) {
    int last = 0;
    for (const SocketAddress& address : addresses) {
        int fd = os().socket(address.address.ss_family);
        if (fd < 0) {
            last = -fd;
            continue;
        }
        int rc = os().connect(fd, address);
        if (rc == -EINPROGRESS || rc == -EINTR) {
            int64_t deadline = now_ns() + kConnectLimit;
            // The timeout stands unless the socket turns writable before the deadline. Writable
            // means only that the attempt has ended, so socket_error() tells whether it succeeded.
            rc = -ETIMEDOUT;
            while (now_ns() < deadline) {
                if (wait_writable(fd, deadline)) {
                    rc = os().socket_error(fd);
                    break;
                }
            }
        }
        if (rc == 0) {
            os().set_nodelay(fd);  // each key typed goes out at once
            fd_ = fd;
            return 0;
        }
        os().close(fd);
        // Only the last address's failure is reported: one refused and then one timed out gives
        // "connection timed out".
        last = -rc;
    }
    warn("%s: %s", path.c_str(), connect_reason(last).c_str());
    return SIO_NO_UART;
}

ssize_t TcpConnection::read(char* buffer, size_t size) {
    ssize_t n = os().read(fd_, buffer, size);
    // A read of 0 is the server's end of stream; -EAGAIN and -EINTR mean only that nothing was
    // read this time.
    if (n == 0 || (n < 0 && n != -EAGAIN && n != -EINTR)) ended_ = true;
    return n;
}

ssize_t TcpConnection::send(const char* data, size_t size) {
    if (ssize_t rc = make_room(); rc < 0) return rc;
    return os().send(fd_, data, size);
}

ssize_t TcpConnection::make_room() {
    if (out_.empty()) return 0;
    ssize_t rc = flush();
    if (!out_.empty()) return rc < 0 ? rc : -EAGAIN;
    // An empty queue does not prove success, since flush() also clears it on a hard failure; that
    // error is passed on here.
    return rc < 0 && rc != -EAGAIN ? rc : 0;
}

ssize_t TcpConnection::queue(const std::string& bytes) {
    out_ += bytes;
    return flush();
}

ssize_t TcpConnection::flush() {
    while (!out_.empty()) {
        ssize_t n = os().send(fd_, out_.data(), out_.size());
        if (n == -EINTR) continue;
        if (n <= 0) {
            // On -EAGAIN the rest stays for a later call; on any other result it is dropped, so
            // unsent() stops counting it.
            if (n != -EAGAIN && n != -EWOULDBLOCK) out_.clear();  // nowhere to go
            return n;
        }
        // A send may be partial: if 4 of 10 bytes are taken, the other 6 go in the next round.
        out_.erase(0, static_cast<size_t>(n));
    }
    return 0;
}

int TcpConnection::unsent() {
    if (ended_) return 0;
    // Flushing first moves what it can into the socket; 3 bytes left in out_ and 5 held by the
    // kernel then give 8.
    flush();
    int queued = 0;
    if (os().ioctl(fd_, TIOCOUTQ, &queued) < 0) queued = 0;
    return static_cast<int>(out_.size()) + queued;
}

void TcpConnection::shutdown_send() {
    os().shutdown_send(fd_);
}

void TcpConnection::close() {
    os().close(fd_);
    fd_ = -1;
}

}  // namespace platform
