// SPDX-License-Identifier: MIT
// A fake system for the serial services: one serial device at /dev/fake, a few small files
// (lock files, /proc/<pid>/stat, a log), processes that are alive or not, a clock that
// moves only when the services sleep, and a record of what was done to the device.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"

namespace fake {

inline constexpr int kDeviceFd = 7;
inline constexpr dev_t kDeviceRdev = 0x0403;  // the device's number
inline constexpr int kSocketFd = 9;
inline constexpr int kLookupFd = 11;
inline constexpr const char* kLockDir = "/lock";

class FakeOs : public platform::Os {
  public:
    // The device.
    std::string path = "/dev/fake";
    int open_error = 0;           // errno for open(), 0 = opens
    int flock_error = 0;          // errno for flock() on the device
    int unlink_error = 0;         // errno for unlink()
    bool is_tty = true;           // tcgetattr works
    bool has_modem_lines = true;  // false: modem ioctls answer ENOTTY, as a pty does
    bool refuses_speed = false;   // tcsetattr keeps the old speed
    bool hung_up = false;         // read() fails with EIO
    termios attrs{};
    int modem_bits = 0;
    bool exclusive = false;  // the mark, whoever set it
    bool is_open = false;
    int outq = 0;  // bytes in the output queue; one leaves every 10 ms of sleep
    int outq_when_lines_dropped = -1;
    int outq_when_set = -1;  // at the last tcsetattr()
    std::deque<char> rx;     // bytes waiting to be read from the device
    std::string tx;          // bytes written to the device
    std::vector<std::string> calls;

    // The console.
    std::deque<char> keys;
    std::string screen;
    int screen_refusals = 0;  // writes to the screen that fail with EAGAIN before it takes one
    std::string errors;       // what went to standard error

    // The network: a name that stands for `addresses` IPv4 addresses, each connect's
    // outcome in turn (0, an errno, or kNeverConnects), and one TCP connection.
    static constexpr int kNeverConnects = -1;
    int lookup_status = 0;  // non-zero: the lookup fails with lookup_error
    std::string lookup_error = "Name or service not known";
    int addresses = 1;
    std::deque<int> connects;  // empty: connects at once
    bool connecting = false;   // a connect that never completes is under way
    int sockets_opened = 0;
    bool net_open = false;
    bool net_closed = false;  // the server closed: reads end
    bool net_shut = false;    // our side ended sending
    std::deque<char> net_rx;
    std::string net_tx;
    // Called after each send to the socket, so that a test can have a server answer.
    std::function<void(FakeOs&)> server;

    int64_t clock_ns = 1'000'000'000;
    std::map<std::string, std::string> env;

    // Files and processes.
    std::map<std::string, std::string> files;    // path -> content
    std::map<std::string, mode_t> modes;         // mode given when a file was made
    std::map<std::string, std::string> links;    // symlink -> the path it resolves to
    std::set<std::string> dirs = {"/run/lock"};  // directories that exist
    bool dirs_writable = true;
    std::set<std::string> unreadable;  // files that exist but this user may not read
    int pid = 4242;
    std::set<int> live = {4242};
    // Open descriptors of processes, as /proc/<pid>/fd/<n> shows them: "/proc/1/fd/3" ->
    // the path it has open.
    std::map<std::string, std::string> proc_fds;
    // The device's number and the filesystem its node is on; other nodes with that number,
    // each on the filesystem given (another devpts instance, a node made elsewhere).
    dev_t device_rdev = kDeviceRdev;
    dev_t device_fs = 0;
    std::map<std::string, dev_t> other_nodes;
    bool stdin_is_device = false;  // standard input is the device
    int stdin_flags = O_RDONLY;
    // Runs when flock() is called on a lock file (not the device), before it takes effect:
    // another run acting at that moment.
    std::function<void(const std::string& path)> on_lock_file_flock;

    // Writing files (the log): the size a file may grow to, as `ulimit -f` or a full disk
    // sets it (a write that reaches it is short, the next one fails with limit_error); the
    // most one write takes; another writer, run after each write to a file; files whose
    // flock another process holds; what each fsync() answers in turn (0: it syncs).
    size_t file_limit = SIZE_MAX;
    int limit_error = EFBIG;
    size_t write_piece = SIZE_MAX;
    std::function<void(const std::string& path)> on_file_write;
    std::set<std::string> locked_elsewhere;
    std::set<std::string> locked;  // files whose flock this process holds
    std::deque<int> fsync_errors;
    std::string cwd = "/home/user";
    // The sleeps let the exit signals in, as the real one does, for a test that has
    // blocked them (platform::block_exit_signals) and sends one.
    bool lets_signals_in = false;

    FakeOs() {
        attrs.c_cflag = CS7 | PARENB | HUPCL | CREAD;
        attrs.c_iflag = ICRNL | IXON;
        attrs.c_oflag = OPOST | ONLCR;
        attrs.c_lflag = ECHO | ICANON | ISIG;
        cfsetospeed(&attrs, B2400);
        cfsetispeed(&attrs, B2400);
    }

    int open(const char* p, int flags, mode_t mode) override {
        std::string name = links.count(p) ? links[p] : p;
        if (name == path) {
            calls.push_back("open");
            if (open_error) return -open_error;
            is_open = true;
            return kDeviceFd;
        }
        if (flags & O_DIRECTORY) return dirs.count(name) ? next_fd_++ : -ENOENT;
        bool exists = files.count(name) > 0;
        if (exists && unreadable.count(name) && !(flags & O_EXCL)) return -EACCES;
        if ((flags & O_CREAT) && (flags & O_EXCL) && exists) return -EEXIST;
        if (!exists) {
            if (!(flags & O_CREAT)) return -ENOENT;
            std::string dir = name.substr(0, name.rfind('/'));
            if (!dirs.count(dir)) return -ENOENT;
            if (!dirs_writable) return -EACCES;
            files[name] = "";
            modes[name] = mode;
            inodes_[name] = next_ino_++;
        }
        open_files_[next_fd_] = OpenFile{name, 0, inode(name)};
        return next_fd_++;
    }
    int close(int fd) override {
        if (fd == kSocketFd) {
            calls.push_back("close socket");
            net_open = false;
        }
        if (fd == kDeviceFd) {
            calls.push_back("close");
            is_open = false;
        }
        if (auto it = open_files_.find(fd); it != open_files_.end()) locked.erase(it->second.path);
        open_files_.erase(fd);
        return 0;
    }
    int fstat(int fd, struct stat* st) override {
        *st = {};
        if (auto it = open_files_.find(fd); it != open_files_.end()) {
            st->st_mode = S_IFREG | 0644;
            st->st_ino = it->second.ino;
            st->st_size = static_cast<off_t>(files[it->second.path].size());
            return 0;
        }
        st->st_mode = S_IFCHR | 0620;
        if (fd == kDeviceFd || (fd == 0 && stdin_is_device)) {
            st->st_rdev = device_rdev;
            st->st_dev = device_fs;
        }
        return 0;
    }
    int stat(const char* p, struct stat* st) override {
        *st = {};
        std::string name = p;
        if (proc_fds.count(name)) name = proc_fds[name];
        if (links.count(name)) name = links[name];
        if (name == path || other_nodes.count(name)) {
            st->st_mode = S_IFCHR | 0660;
            st->st_rdev = device_rdev;
            st->st_dev = name == path ? device_fs : other_nodes[name];
            return 0;
        }
        if (files.count(name)) {
            st->st_mode = S_IFREG | 0644;
            st->st_ino = inode(name);
            return 0;
        }
        return -ENOENT;
    }
    int list_dir(const char* p, std::vector<std::string>& names) override {
        names.clear();
        std::string prefix = std::string(p) + "/";
        std::set<std::string> found;
        auto add = [&](const std::string& full) {
            if (full.rfind(prefix, 0) != 0) return;
            std::string rest = full.substr(prefix.size());
            found.insert(rest.substr(0, rest.find('/')));
        };
        for (const auto& [full, content] : files) add(full);
        for (const auto& [full, target] : proc_fds) add(full);
        names.assign(found.begin(), found.end());
        return found.empty() ? -ENOENT : 0;
    }
    int fd_flags(int fd) override { return fd == 0 ? stdin_flags : O_RDWR; }
    int fchmod(int fd, mode_t mode) override {
        auto it = open_files_.find(fd);
        if (it == open_files_.end()) return -EBADF;
        modes[it->second.path] = mode;
        return 0;
    }
    int unlink(const char* p) override {
        calls.push_back(std::string("unlink ") + p);
        if (unlink_error) return -unlink_error;
        inodes_.erase(p);
        return files.erase(p) ? 0 : -ENOENT;
    }
    int realpath(const char* p, std::string& resolved) override {
        auto it = links.find(p);
        resolved = it == links.end() ? p : it->second;
        return resolved == path || files.count(resolved) ? 0 : -ENOENT;
    }
    int flock(int fd, int operation) override {
        if (auto it = open_files_.find(fd); it != open_files_.end()) {
            const std::string& name = it->second.path;
            calls.push_back("flock " + name);
            if (on_lock_file_flock) on_lock_file_flock(name);
            if (operation & LOCK_UN) {
                locked.erase(name);
                return 0;
            }
            if (locked_elsewhere.count(name)) {
                if (!(operation & LOCK_NB))
                    throw std::runtime_error("flock() would wait with the exit signals shut out");
                return -EWOULDBLOCK;
            }
            locked.insert(name);
            return 0;
        }
        calls.push_back("flock");
        return flock_error ? -flock_error : 0;
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        auto it = open_files_.find(fd);
        if (it == open_files_.end()) return -ESPIPE;
        size_t base = whence == SEEK_SET   ? 0
                      : whence == SEEK_CUR ? it->second.at
                                           : files[it->second.path].size();
        it->second.at = base + static_cast<size_t>(offset);
        return static_cast<off_t>(it->second.at);
    }
    int ftruncate(int fd, off_t length) override {
        auto it = open_files_.find(fd);
        if (it == open_files_.end() || length < 0) return -EINVAL;
        calls.push_back("ftruncate " + std::to_string(length));
        files[it->second.path].resize(static_cast<size_t>(length));
        return 0;
    }
    int fsync(int) override {
        calls.push_back("fsync");
        if (fsync_errors.empty()) return 0;
        int err = fsync_errors.front();
        fsync_errors.pop_front();
        return -err;
    }
    int getcwd(std::string& p) override {
        p = cwd;
        return 0;
    }
    int tcgetattr(int fd, termios* t) override {
        if (fd != kDeviceFd || !is_tty) return -ENOTTY;
        *t = attrs;
        return 0;
    }
    int tcsetattr(int fd, const termios* t) override {
        if (fd != kDeviceFd) return -ENOTTY;
        calls.push_back("tcsetattr");
        outq_when_set = outq;
        speed_t old = cfgetospeed(&attrs);
        attrs = *t;
        if (refuses_speed) cfsetospeed(&attrs, old);
        return 0;
    }
    int tcflush(int, int queue) override {
        calls.push_back(queue == TCOFLUSH ? "tcflush out" : "tcflush");
        if (queue == TCOFLUSH)
            outq = 0;
        else
            rx.clear();
        return 0;
    }
    int ioctl(int, unsigned long request, int* arg) override {
        if (request == TIOCEXCL) exclusive = true;
        if (request == TIOCNXCL) exclusive = false;
        if (request == TIOCEXCL || request == TIOCNXCL) {
            calls.push_back(request == TIOCEXCL ? "excl" : "nxcl");
            return 0;
        }
        if (request == TIOCGEXCL) {
            calls.push_back("gexcl");
            *arg = exclusive ? 1 : 0;
            return 0;
        }
        if (request == TIOCOUTQ) {
            *arg = outq;
            return 0;
        }
        calls.push_back("modem");
        if (!has_modem_lines) return -ENOTTY;
        if (request == TIOCMBIC) outq_when_lines_dropped = outq;
        if (request == TIOCMBIS) modem_bits |= *arg;
        if (request == TIOCMBIC) modem_bits &= ~*arg;
        if (request == TIOCMGET) *arg = modem_bits;
        return 0;
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        char* out = static_cast<char*>(buffer);
        if (auto it = open_files_.find(fd); it != open_files_.end()) {
            const std::string& content = files[it->second.path];
            size_t n = std::min(size, content.size() - std::min(content.size(), it->second.at));
            std::memcpy(out, content.data() + it->second.at, n);
            it->second.at += n;
            return static_cast<ssize_t>(n);
        }
        if (fd == kSocketFd) {
            if (net_rx.empty()) return net_closed ? 0 : -EAGAIN;
            size_t n = 0;
            while (n < size && !net_rx.empty()) {
                out[n++] = net_rx.front();
                net_rx.pop_front();
            }
            return static_cast<ssize_t>(n);
        }
        std::deque<char>& from = fd == kDeviceFd ? rx : keys;
        if (fd == kDeviceFd && hung_up) return -EIO;
        if (from.empty()) return -EAGAIN;
        size_t n = 0;
        while (n < size && !from.empty()) {
            out[n++] = from.front();
            from.pop_front();
        }
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int fd, const void* buffer, size_t size) override {
        const char* in = static_cast<const char*>(buffer);
        if (auto it = open_files_.find(fd); it != open_files_.end()) {
            std::string& content = files[it->second.path];
            if (content.size() >= file_limit) return -limit_error;
            size = std::min({size, write_piece, file_limit - content.size()});
            content.append(in, size);
            it->second.at = content.size();
            if (on_file_write) on_file_write(it->second.path);
        } else if (fd == kDeviceFd) {
            if (hung_up) return -EIO;
            tx.append(in, size);
        } else if (fd == 2) {
            errors.append(in, size);
        } else {
            if (screen_refusals > 0) {
                --screen_refusals;
                return -EAGAIN;
            }
            screen.append(in, size);
        }
        return static_cast<ssize_t>(size);
    }
    ssize_t send(int fd, const void* buffer, size_t size) override {
        if (fd == kSocketFd) {
            if (net_closed) return -EPIPE;
            net_tx.append(static_cast<const char*>(buffer), size);
            if (server) server(*this);
            return static_cast<ssize_t>(size);
        }
        return write(fd, buffer, size);
    }
    int socket(int) override {
        ++sockets_opened;
        net_open = true;
        return kSocketFd;
    }
    int connect(int, const platform::SocketAddress&) override {
        connecting = false;
        if (connects.empty()) return 0;
        int outcome = connects.front();
        connects.pop_front();
        if (outcome == kNeverConnects) {
            connecting = true;
            return -EINPROGRESS;
        }
        return -outcome;
    }
    int socket_error(int) override { return connecting ? -ETIMEDOUT : 0; }
    int shutdown_send(int) override {
        net_shut = true;
        net_closed = true;  // the server closes in turn
        return 0;
    }
    int set_nodelay(int) override { return 0; }
    int lookup_start(const std::string&, const std::string&) override { return kLookupFd; }
    int lookup_finish(int, std::vector<platform::SocketAddress>& out, std::string& error) override {
        if (lookup_status) {
            error = lookup_error;
            return -1;
        }
        for (int i = 0; i < addresses; ++i) {
            platform::SocketAddress a;
            a.address.ss_family = AF_INET;
            out.push_back(a);
        }
        return 0;
    }
    void serve(const std::string& bytes) {
        net_rx.insert(net_rx.end(), bytes.begin(), bytes.end());
    }
    int poll(pollfd* fds, nfds_t count, int64_t timeout_ns) override {
        if (lets_signals_in && platform::posix_os().poll(nullptr, 0, 0) == -EINTR) return -EINTR;
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = 0;
            bool readable = fds[i].fd == kDeviceFd ? (!rx.empty() || hung_up) : !keys.empty();
            if (fds[i].fd == kSocketFd) readable = !net_rx.empty() || net_closed;
            if (fds[i].fd == kLookupFd) readable = true;
            if ((fds[i].events & POLLIN) && readable) fds[i].revents |= POLLIN;
            if (fds[i].fd == kDeviceFd && hung_up) fds[i].revents |= POLLHUP;
            bool room = fds[i].fd != kSocketFd || !connecting;
            if ((fds[i].events & POLLOUT) && room) fds[i].revents |= POLLOUT;
            if (fds[i].revents) ++ready;
        }
        // Nothing could ever wake a wait without a deadline: the real program would hang.
        if (ready == 0 && timeout_ns < 0) throw std::runtime_error("poll() would sleep for ever");
        // Nothing to do: the sleep takes its whole time.
        if (ready == 0 && timeout_ns > 0) {
            clock_ns += timeout_ns;
            outq = std::max<int>(0, outq - static_cast<int>(timeout_ns / 10'000'000));
        }
        return ready;
    }
    int64_t now_ns() override { return clock_ns; }
    const char* getenv(const char* name) override {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    }
    int getpid() override { return pid; }
    int process_exists(int p) override { return live.count(p) ? 0 : -ESRCH; }

    // A new file at `p` (a new inode, as another program's new lock file would be).
    void make_file(const std::string& p, const std::string& content) {
        inodes_.erase(p);
        files[p] = content;
    }

    void arrive(const std::string& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }

  private:
    struct OpenFile {
        std::string path;
        size_t at = 0;
        ino_t ino = 0;
    };
    // A file made by the test itself gets its inode number when first looked at.
    ino_t inode(const std::string& name) {
        auto it = inodes_.find(name);
        if (it == inodes_.end()) it = inodes_.emplace(name, next_ino_++).first;
        return it->second;
    }
    std::map<int, OpenFile> open_files_;
    std::map<std::string, ino_t> inodes_;
    int next_fd_ = 100;
    ino_t next_ino_ = 1000;
};

// Installs a fresh FakeOs for one test and puts the real system back afterwards.
class Installed {
  public:
    explicit Installed(FakeOs& os) {
        platform::set_os(&os);
        platform::reset_services();
    }
    ~Installed() {
        platform::reset_services();
        platform::set_os(nullptr);
    }
};

// A test on the fake system, with the fake device as COM1 and lock files in kLockDir.
class PortTest : public ::testing::Test {
  protected:
    PortTest() : installed_(os_) {
        os_.env["NUBO_COM1"] = os_.path;
        os_.env["NUBO_LOCK_DIR"] = kLockDir;
        os_.dirs.insert(kLockDir);
    }

    // Port 0 with a fresh receive buffer, opened at speed code `code`.
    int open_port(int code) {
        std::memset(buffer_, 0, sizeof buffer_);
        int rc = SioRxBuf(0, buffer_, 7);
        if (rc < 0) return rc;
        return SioReset(0, code);
    }

    FakeOs os_;
    Installed installed_;
    char buffer_[1024];
};

}  // namespace fake
