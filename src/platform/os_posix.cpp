// SPDX-License-Identifier: MIT
// The real system calls, the standard descriptors, and the exit-signal plumbing that
// ppoll() needs.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/os.h"
#include "platform/process.h"

namespace platform {

namespace {

// The last signal caught, 0 for none. A second one before take_signal() overwrites the first. A
// handler may only write to a plain object of this type.
volatile std::sig_atomic_t g_caught = 0;
sigset_t g_wait_mask;  // the mask in force inside ppoll: exit signals let in
// Set once g_wait_mask holds a usable mask. Until then poll() passes a null mask, and ppoll()
// leaves the signal mask alone.
bool g_signals_ready = false;

void record_signal(int signo) {
    g_caught = signo;
}

// Reads errno, so the system call has to be the argument itself, with nothing run in between.
int result(int rc) {
    return rc < 0 ? -errno : rc;
}
ssize_t result(ssize_t rc) {
    return rc < 0 ? -errno : rc;
}

// A name lookup under way. getaddrinfo() cannot be interrupted, so it runs on a thread of
// its own while the program waits for the pipe in the common wait, where the exit signals
// get in; a run that ends meanwhile leaves the thread to finish or die with the process.
struct Lookup {
    std::string host;
    std::string port;
    // Belongs to the lookup thread once it has started, which closes it as its last act.
    int write_fd = -1;
    // Guards the three fields below without a lock: the thread fills them before the release
    // store, and lookup_finish() reads them only after an acquire load has seen true.
    std::atomic<bool> done{false};
    int status = 0;
    int system_error = 0;  // errno for EAI_SYSTEM
    std::vector<SocketAddress> addresses;
};

// Lookups by the read end of their pipe. Only lookup_start() and lookup_finish() touch the map,
// never the lookup thread.
std::map<int, std::shared_ptr<Lookup>> g_lookups;

// Takes its own share of the record: lookup_finish() may drop the map's share as soon as `done` is
// set, while write_fd is still needed here.
void run_lookup(std::shared_ptr<Lookup> lookup) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: it hides the loopback addresses on a machine with no other network.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    lookup->status = ::getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &list);
    // errno is per thread, so it has to be saved here for lookup_finish() to report it.
    if (lookup->status == EAI_SYSTEM) lookup->system_error = errno;
    for (addrinfo* a = list; a; a = a->ai_next) {
        SocketAddress address;
        std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        lookup->addresses.push_back(address);
    }
    if (list) ::freeaddrinfo(list);
    // Set before the byte is written, so that whoever the pipe wakes finds the answer ready and
    // not -EAGAIN.
    lookup->done.store(true, std::memory_order_release);
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(lookup->write_fd, &byte, 1);
    ::close(lookup->write_fd);
}

class PosixOs final : public Os {
  public:
    int open(const char* path, int flags, mode_t mode) override {
        return result(::open(path, flags, mode));
    }
    int close(int fd) override { return result(::close(fd)); }
    int fstat(int fd, struct stat* st) override { return result(::fstat(fd, st)); }
    int stat(const char* path, struct stat* st) override { return result(::stat(path, st)); }
    int list_dir(const char* path, std::vector<std::string>& names) override {
        names.clear();
        DIR* dir = ::opendir(path);
        if (!dir) return -errno;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        return 0;
    }
    int fd_flags(int fd) override { return result(::fcntl(fd, F_GETFL)); }
    int fchmod(int fd, mode_t mode) override { return result(::fchmod(fd, mode)); }
    int unlink(const char* path) override { return result(::unlink(path)); }
    int realpath(const char* path, std::string& resolved) override {
        char* full = ::realpath(path, nullptr);
        if (!full) return -errno;
        resolved = full;
        std::free(full);
        return 0;
    }
    int flock(int fd, int operation) override { return result(::flock(fd, operation)); }
    off_t lseek(int fd, off_t offset, int whence) override {
        off_t at = ::lseek(fd, offset, whence);
        return at < 0 ? -errno : at;
    }
    int ftruncate(int fd, off_t length) override { return result(::ftruncate(fd, length)); }
    int fsync(int fd) override { return result(::fsync(fd)); }
    int getcwd(std::string& path) override {
        std::string buffer(256, '\0');
        // The size doubles while the path does not fit: one of 300 characters fails at 256 and
        // fits at 512.
        while (!::getcwd(buffer.data(), buffer.size())) {
            if (errno != ERANGE) return -errno;
            buffer.resize(buffer.size() * 2);
        }
        // Copies up to the terminator only, leaving out the rest of the buffer.
        path = buffer.c_str();
        return 0;
    }
    int tcgetattr(int fd, termios* t) override { return result(::tcgetattr(fd, t)); }
    int tcsetattr(int fd, const termios* t) override { return result(::tcsetattr(fd, TCSANOW, t)); }
    int tcflush(int fd, int queue) override { return result(::tcflush(fd, queue)); }
    int ioctl(int fd, unsigned long request, int* arg) override {
        return arg ? result(::ioctl(fd, request, arg)) : result(::ioctl(fd, request));
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        return result(::read(fd, buffer, size));
    }
    ssize_t write(int fd, const void* buffer, size_t size) override {
        return result(::write(fd, buffer, size));
    }
    ssize_t send(int fd, const void* buffer, size_t size) override {
        // MSG_DONTWAIT holds for this one call, so O_NONBLOCK need not be set on a socket other
        // processes may share.
        return result(::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    int socket(int family) override {
        return result(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    }
    int connect(int fd, const SocketAddress& address) override {
        // The socket is non-blocking, so -EINPROGRESS is the usual answer; socket_error() gives
        // the outcome once the socket is writable.
        return result(
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length));
    }
    int socket_error(int fd) override {
        int error = 0;
        socklen_t length = sizeof error;
        // Reading SO_ERROR also clears it, so a failure is reported once and a second call gives
        // 0.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -errno;
        return -error;
    }
    int shutdown_send(int fd) override { return result(::shutdown(fd, SHUT_WR)); }
    int set_nodelay(int fd) override {
        int on = 1;
        return result(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
    }
    int lookup_start(const std::string& host, const std::string& port) override {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) return -errno;
        auto lookup = std::make_shared<Lookup>();
        lookup->host = host;
        lookup->port = port;
        lookup->write_fd = fds[1];
        try {
            std::thread(run_lookup, lookup).detach();
        } catch (const std::system_error&) {
            ::close(fds[0]);
            ::close(fds[1]);
            // No thread took over, so both ends were closed here. This -EAGAIN means the lookup
            // never started, unlike the one from lookup_finish(), which means it is still running.
            return -EAGAIN;
        }
        g_lookups[fds[0]] = lookup;
        return fds[0];
    }
    int lookup_finish(int fd, std::vector<SocketAddress>& addresses, std::string& error) override {
        auto it = g_lookups.find(fd);
        if (it == g_lookups.end()) return -EBADF;
        std::shared_ptr<Lookup> lookup = it->second;
        // The entry and the descriptor stay as they are, so the caller can wait and ask again.
        if (!lookup->done.load(std::memory_order_acquire)) return -EAGAIN;
        // The descriptor is spent from here on, whether the lookup succeeded or not. Its number
        // may be handed out again, so the entry must not outlive it.
        g_lookups.erase(it);
        ::close(fd);
        if (lookup->status != 0) {
            error = lookup->status == EAI_SYSTEM ? std::strerror(lookup->system_error)
                                                 : gai_strerror(lookup->status);
            return -1;
        }
        addresses = lookup->addresses;
        return 0;
    }
    int poll(pollfd* fds, nfds_t count, int64_t timeout_ns) override {
        timespec ts{};
        timespec* tsp = nullptr;
        // 1,500,000,000 ns becomes 1 s and 500,000,000 ns. Zero returns at once; a negative
        // timeout leaves the pointer null, which waits without limit.
        if (timeout_ns >= 0) {
            ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
            tsp = &ts;
        }
        // ppoll() swaps the mask and sleeps in one step: an exit signal that came just before is
        // still pending and ends the wait with -EINTR, where a separate unblocking could lose it
        // to the gap.
        return result(::ppoll(fds, count, tsp, g_signals_ready ? &g_wait_mask : nullptr));
    }
    int64_t now_ns() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    const char* getenv(const char* name) override { return std::getenv(name); }
    int getpid() override { return ::getpid(); }
    int process_exists(int pid) override {
        if (pid <= 0) return -ESRCH;  // 0 and below would name process groups
        // EPERM: it exists, it only belongs to someone else.
        return ::kill(pid, 0) == 0 || errno == EPERM ? 0 : -ESRCH;
    }
};

PosixOs g_posix;
Os* g_os = &g_posix;

}  // namespace

Os& os() {
    return *g_os;
}
void set_os(Os* replacement) {
    // The replacement is not owned and has to outlive its use.
    g_os = replacement ? replacement : &g_posix;
}
Os& posix_os() {
    return g_posix;
}

// Has to run before the first lookup: a new thread inherits the mask, so with the exit signals
// blocked the lookup thread never takes one, and they arrive in poll().
void block_exit_signals() {
    sigset_t exit_signals, old_mask;
    sigemptyset(&exit_signals);
    for (int signo : kExitSignals) sigaddset(&exit_signals, signo);
    sigprocmask(SIG_BLOCK, &exit_signals, &old_mask);
    g_wait_mask = old_mask;
    // Taken out even if the caller had them blocked, or no wait could be interrupted.
    for (int signo : kExitSignals) sigdelset(&g_wait_mask, signo);

    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    for (int signo : kExitSignals) sigaction(signo, &action, nullptr);
    // A write to a closed pipe and a write past a file-size limit are errors the code
    // handles (EPIPE, EFBIG), never a death that leaves a torn report or the port claimed.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    g_signals_ready = true;
}

void open_standard_fds() {
    // A descriptor 0, 1 or 2 left closed by the caller would be handed out for the port,
    // which would then be read as the keyboard or written to as the screen.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() gives the lowest free number, and the loop goes upwards, so with 0 open and 1
            // closed this returns 1 and fills the gap.
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
        }
    }
}

// Reads and clears in two steps. With the exit signals blocked outside poll(), none can land in
// between and be wiped out.
int take_signal() {
    int signo = g_caught;
    g_caught = 0;
    return signo;
}

}  // namespace platform
