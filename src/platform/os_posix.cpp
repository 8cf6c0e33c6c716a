// SPDX-License-Identifier: MIT
// The real system calls, the standard descriptors, and the exit-signal plumbing that
// ppoll() needs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "platform/os.h"
#include "platform/process.h"

namespace platform {

namespace {

volatile std::sig_atomic_t g_caught = 0;
sigset_t g_wait_mask;  // the mask in force inside ppoll: exit signals let in
bool g_signals_ready = false;

void record_signal(int signo) {
    g_caught = signo;
}

int result(int rc) {
    return rc < 0 ? -errno : rc;
}
ssize_t result(ssize_t rc) {
    return rc < 0 ? -errno : rc;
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
        return result(::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    int poll(pollfd* fds, nfds_t count, int64_t timeout_ns) override {
        timespec ts{};
        timespec* tsp = nullptr;
        if (timeout_ns >= 0) {
            ts.tv_sec = static_cast<time_t>(timeout_ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(timeout_ns % 1'000'000'000);
            tsp = &ts;
        }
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
    g_os = replacement ? replacement : &g_posix;
}
Os& posix_os() {
    return g_posix;
}

void block_exit_signals() {
    sigset_t exit_signals, old_mask;
    sigemptyset(&exit_signals);
    for (int signo : kExitSignals) sigaddset(&exit_signals, signo);
    sigprocmask(SIG_BLOCK, &exit_signals, &old_mask);
    g_wait_mask = old_mask;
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
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
        }
    }
}

int take_signal() {
    int signo = g_caught;
    g_caught = 0;
    return signo;
}

}  // namespace platform
