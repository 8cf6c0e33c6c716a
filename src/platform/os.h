// SPDX-License-Identifier: MIT
// The system calls behind the platform services (the serial and console services, the
// log and the text files), as a small interface so that tests can run the services
// against a fake system.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One address a name stands for, as the lookup gives it.
struct SocketAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Every call returns what the system call returns, with failures as -errno.
class Os {
  public:
    virtual ~Os() = default;
    virtual int open(const char* path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual int fstat(int fd, struct stat* st) = 0;
    // stat(), following symlinks (a /proc/PID/fd entry gives the file it has open).
    virtual int stat(const char* path, struct stat* st) = 0;
    // The names in a directory, "." and ".." left out.
    virtual int list_dir(const char* path, std::vector<std::string>& names) = 0;
    // fcntl(F_GETFL): the open flags of a descriptor.
    virtual int fd_flags(int fd) = 0;
    virtual int fchmod(int fd, mode_t mode) = 0;
    virtual int unlink(const char* path) = 0;
    // realpath() into `resolved`.
    virtual int realpath(const char* path, std::string& resolved) = 0;
    virtual int flock(int fd, int operation) = 0;
    // The log's writes: where the offset is, the cut-back of a torn report, the sync.
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int ftruncate(int fd, off_t length) = 0;
    virtual int fsync(int fd) = 0;
    // getcwd() into `path`, however long it is.
    virtual int getcwd(std::string& path) = 0;
    virtual int tcgetattr(int fd, termios* t) = 0;
    virtual int tcsetattr(int fd, const termios* t) = 0;  // TCSANOW
    virtual int tcflush(int fd, int queue) = 0;
    // TIOCMGET, TIOCMBIS, TIOCMBIC with `arg`; TIOCEXCL, TIOCNXCL with a null `arg`.
    virtual int ioctl(int fd, unsigned long request, int* arg) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
    virtual ssize_t write(int fd, const void* buffer, size_t size) = 0;
    // send() with MSG_DONTWAIT | MSG_NOSIGNAL, for a standard descriptor that is a socket.
    virtual ssize_t send(int fd, const void* buffer, size_t size) = 0;
    // socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) for TCP.
    virtual int socket(int family) = 0;
    virtual int connect(int fd, const SocketAddress& address) = 0;
    // The outcome of a non-blocking connect (getsockopt SO_ERROR): 0 or -errno.
    virtual int socket_error(int fd) = 0;
    // shutdown(SHUT_WR): nothing more will be sent.
    virtual int shutdown_send(int fd) = 0;
    // TCP_NODELAY on.
    virtual int set_nodelay(int fd) = 0;
    // Starts looking up `host` and `port` for TCP without blocking the caller: a
    // descriptor that becomes readable when the answer is in, or -errno.
    virtual int lookup_start(const std::string& host, const std::string& port) = 0;
    // The answer behind a descriptor from lookup_start(), which is closed: 0 with the
    // addresses, -EAGAIN while the lookup runs, or another negative number with the
    // resolver's reason in `error`.
    virtual int lookup_finish(int fd, std::vector<SocketAddress>& addresses,
                              std::string& error) = 0;
    // ppoll() with the exit signals let in; timeout_ns < 0 waits for ever.
    virtual int poll(pollfd* fds, nfds_t count, int64_t timeout_ns) = 0;
    virtual int64_t now_ns() = 0;  // monotonic clock
    virtual const char* getenv(const char* name) = 0;
    virtual int getpid() = 0;
    // kill(pid, 0): 0 when the process exists, -ESRCH when it does not.
    virtual int process_exists(int pid) = 0;
};

Os& os();
// Replaces the system (tests); nullptr puts the real one back.
void set_os(Os* replacement);

// The real system calls.
Os& posix_os();

}  // namespace platform
