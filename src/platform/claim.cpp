// SPDX-License-Identifier: MIT
#include "platform/claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/os.h"
#include "platform/services.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

constexpr int kFree = 0;
constexpr int kCaller = 1;

// Reads at most `limit` bytes from an open descriptor.
int read_fd(int fd, std::string& content, size_t limit) {
    content.clear();
    char buffer[512];
    while (content.size() < limit) {
        ssize_t n = os().read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
        if (n == -EINTR) continue;
        if (n < 0) return static_cast<int>(n);
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

// Opens a small file for reading. Never follows a symlink planted in a world-writable lock
// directory, and never waits on a FIFO.
int open_small(const std::string& path) {
    return os().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
}

// Reads at most `limit` bytes of a small file.
int read_small(const std::string& path, std::string& content, size_t limit) {
    content.clear();
    int fd = open_small(path);
    if (fd < 0) return fd;
    int rc = read_fd(fd, content, limit);
    os().close(fd);
    return rc;
}

// The parent of `pid` from /proc/<pid>/stat ("pid (name) state ppid ..."), or 0.
int parent_of(int pid) {
    std::string stat;
    if (read_small("/proc/" + std::to_string(pid) + "/stat", stat, 1024) < 0) return 0;
    // The name may hold blanks and parentheses; the last ')' ends it.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

// True when `pid` is this process's parent, grandparent, ... A dialer that holds the lock
// may run nubo from its hang-up script.
bool is_ancestor(int pid) {
    int current = os().getpid();
    for (int depth = 0; depth < 1024; ++depth) {
        int parent = parent_of(current);
        if (parent <= 0) return false;
        if (parent == pid) return true;
        if (parent == 1) return false;
        current = parent;
    }
    return false;
}

bool all_digits(const std::string& name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when process `pid` (its /proc entry's name) has `device` open.
bool process_holds(const std::string& pid, const struct stat& device) {
    std::string dir = "/proc/" + pid + "/fd";
    std::vector<std::string> fds;
    if (os().list_dir(dir.c_str(), fds) < 0) return false;
    for (const std::string& fd : fds) {
        struct stat st {};
        if (os().stat((dir + "/" + fd).c_str(), &st) == 0 && same_device(st, device)) return true;
    }
    return false;
}

// A lock file's process counts as nubo's caller when it is an ancestor. Process 1 is every
// process's ancestor, so it counts only when it has the device open itself.
bool is_caller(int pid, const struct stat& node) {
    if (pid == 1) return node.st_rdev != 0 && process_holds("1", node);
    return is_ancestor(pid);
}

// True when standard input is the device itself, open for reading and writing: a dialer
// hands its port to the scripts it runs that way.
bool stdin_is_port(const struct stat& node) {
    struct stat st {};
    if (node.st_rdev == 0 || os().fstat(0, &st) < 0 || !same_device(st, node)) return false;
    int flags = os().fd_flags(0);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

// 0, or -errno (EEXIST: someone else made one just now).
int create_lock_file(const std::string& path) {
    int fd = os().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fd;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%10d\n", os().getpid());
    bool written = os().write(fd, text, static_cast<size_t>(n)) == n;
    // Other programs read it whatever our umask is.
    os().fchmod(fd, 0644);
    os().close(fd);
    if (written) return 0;
    os().unlink(path.c_str());
    return -EIO;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the stale lock file open as `fd` (of the dead process `pid`), only while holding
// flock() on that very file and only when `path` still names it with the same number: every
// other run that would remove it waits for the same flock, and a new lock file can only
// appear once this one is gone, so a lock written after ours was read is never removed.
// 0 when removed or changed meanwhile (look again), -EAGAIN when another run is removing
// it right now, or the unlink's -errno.
int remove_stale(int fd, const std::string& path, int pid) {
    if (os().flock(fd, LOCK_EX | LOCK_NB) < 0) return -EAGAIN;
    struct stat held {};
    if (os().fstat(fd, &held) < 0) return 0;
    int again = open_small(path);
    if (again < 0) return 0;  // gone already
    struct stat now {};
    std::string content;
    bool unchanged = os().fstat(again, &now) == 0 && same_file(held, now) &&
                     read_fd(again, content, 64) == 0 && lock_file_pid(content) == pid;
    os().close(again);
    if (!unchanged) return 0;
    int rc = os().unlink(path.c_str());
    return rc == -ENOENT ? 0 : rc;
}

// Says why the lock file at `path`, which is there, keeps the port: it could not be read
// (`rc` its -errno), it names the live process `pid`, or it holds no number (`pid` 0).
int lock_file_in_use(const std::string& device, const std::string& path, int rc, int pid) {
    if (rc < 0) {
        warn("%s: in use (lock file %s cannot be read: %s)", device.c_str(), path.c_str(),
             std::strerror(-rc));
    } else if (pid > 0) {
        warn("%s: in use by process %d (lock file %s)", device.c_str(), pid, path.c_str());
    } else {
        // Written by a program that has not put its number in yet, or by one that writes
        // it in a form not known here.
        warn("%s: in use (lock file %s holds no process number)", device.c_str(), path.c_str());
    }
    return SIO_IN_USE;
}

void report_open_failure(const std::string& path, int err) {
    const char* hint =
        (err == EACCES || err == EPERM) ? " (is the user in the dialout group?)" : "";
    warn("%s: %s%s", path.c_str(), std::strerror(err), hint);
}

}  // namespace

std::string lock_directory() {
    const char* dir = os().getenv("NUBO_LOCK_DIR");
    if (dir && *dir) return dir;
    int fd = os().open("/run/lock", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) {
        os().close(fd);
        return "/run/lock";
    }
    return "/var/lock";
}

std::string own_lock_name(const std::string& resolved) {
    std::string name = resolved.substr(resolved.rfind('/') + 1);
    return name.empty() ? "" : "LCK.." + name;
}

std::string pppd_lock_name(const std::string& resolved) {
    constexpr std::string_view kDev = "/dev/";
    if (resolved.compare(0, kDev.size(), kDev) != 0) return "";
    std::string below = resolved.substr(kDev.size());
    if (below.find('/') == std::string::npos) return "";
    std::replace(below.begin(), below.end(), '/', '_');
    return "LCK.." + below;
}

int lock_file_pid(std::string_view content) {
    size_t begin = content.find_first_not_of(' ');
    if (begin != std::string_view::npos) {
        size_t end = begin;
        long value = 0;
        while (end < content.size() && content[end] >= '0' && content[end] <= '9' &&
               value < INT32_MAX / 10) {
            value = value * 10 + (content[end] - '0');
            ++end;
        }
        // Some programs put their name and user behind the number ("%10d name user\n").
        std::string_view rest = content.substr(end);
        bool only_blanks = rest.find_first_not_of(" \n") == std::string_view::npos;
        bool then_words = !rest.empty() && rest[0] == ' ';
        if (end > begin && (only_blanks || then_words)) return static_cast<int>(value);
    }
    // Old programs write the number as it is in memory. A binary number of a real process
    // never reads as ASCII digits (its high byte is zero), so the two forms do not mix.
    if (content.size() == 4) {
        int32_t value = 0;
        std::memcpy(&value, content.data(), sizeof value);
        return value > 0 ? value : 0;
    }
    return 0;
}

bool same_device(const struct stat& st, const struct stat& device) {
    if (!S_ISCHR(st.st_mode) || st.st_rdev != device.st_rdev) return false;
    // Unix 98 pseudo-terminal slaves (majors 136 to 143) open only through their own devpts
    // instance, so that instance tells them apart; a real port's device may have nodes on
    // any filesystem, and its number alone names it.
    unsigned int number = major(device.st_rdev);
    bool pty = number >= 136 && number <= 143;
    return !pty || st.st_dev == device.st_dev;
}

void HolderLook::start(int fd) {
    running_ = false;
    listed_ = false;
    entries_.clear();
    next_ = 0;
    spent_ns_ = 0;
    if (os().fstat(fd, &device_) < 0 || !S_ISCHR(device_.st_mode)) {
        // Not a device another process could share: nothing to look for.
        answered_ = true;
        held_ = false;
        return;
    }
    running_ = true;
}

bool HolderLook::step(int64_t until_ns) {
    if (!running_) return false;
    int64_t began = now_ns();
    if (!listed_) {
        if (os().list_dir("/proc", entries_) < 0) entries_.clear();
        listed_ = true;
    }
    std::string own = std::to_string(os().getpid());
    bool found = false;
    do {
        if (next_ >= entries_.size()) break;
        const std::string& name = entries_[next_++];
        if (name == own || !all_digits(name)) continue;
        found = process_holds(name, device_);
    } while (!found && now_ns() < until_ns);
    int64_t now = now_ns();
    spent_ns_ += now - began;
    if (!found && next_ < entries_.size()) return true;
    running_ = false;
    answered_ = true;
    held_ = found;
    ended_ns_ = now;
    cost_ns_ = spent_ns_;
    entries_ = {};
    return false;
}

bool HolderLook::held() {
    if (!answered_)
        while (step(INT64_MAX)) {
        }
    return held_;
}

int PortClaim::check_lock_file(const std::string& device, const std::string& path, bool create) {
    int own = os().getpid();
    // A few rounds for a lock file that other programs remove or make meanwhile; waiting
    // for another run that is removing the same stale lock does not use them up.
    int rounds = 0;
    for (int busy = 0; rounds < 5 && busy < 200;) {
        int fd = open_small(path);
        if (fd == -ENOENT) {
            if (!create) return kFree;
            int made = create_lock_file(path);
            if (made == 0) lock_path_ = path;
            // Made, or a directory that is not writable: go on without a lock file of our
            // own. Someone else made one just now: look at it.
            if (made != -EEXIST) return kFree;
            ++rounds;
            continue;
        }
        // There is a lock file, but whose it is cannot be told: left to its owner.
        if (fd < 0) return lock_file_in_use(device, path, fd, 0);
        std::string content;
        int rc = read_fd(fd, content, 64);
        int pid = rc < 0 ? 0 : lock_file_pid(content);
        if (pid == own) {
            // Left by an earlier process that had our number: ours now.
            if (create) lock_path_ = path;
            os().close(fd);
            return kFree;
        }
        if (pid > 0 && is_caller(pid, node_)) {
            os().close(fd);
            return kCaller;  // the dialer's lock stays the dialer's
        }
        if (pid > 0 && os().process_exists(pid) == -ESRCH) {
            int removed = remove_stale(fd, path, pid);  // under flock on fd
            os().close(fd);
            if (removed == -EAGAIN) {
                ++busy;
                wait_for(0, now_ns() + 5'000'000);
                continue;
            }
            if (removed == -EPERM || removed == -EACCES) {
                // EPERM is what a sticky directory answers for another user's file.
                warn("%s: in use (stale lock file %s of process %d cannot be removed: %s)",
                     device.c_str(), path.c_str(), pid, std::strerror(EACCES));
                return SIO_IN_USE;
            }
            ++rounds;
            continue;
        }
        os().close(fd);
        return lock_file_in_use(device, path, rc, pid);
    }
    warn("%s: in use (lock file %s keeps changing)", device.c_str(), path.c_str());
    return SIO_IN_USE;
}

int PortClaim::claim_device(const std::string& device) {
    if (os().flock(fd_, LOCK_EX | LOCK_NB) == -EWOULDBLOCK) {
        warn("%s: in use by another program", device.c_str());
        return SIO_IN_USE;
    }
    // Root passes another program's exclusive mark on open, so it is looked at here.
    int exclusive = 0;
    if (os().ioctl(fd_, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        warn("%s: in use by another program (marked exclusive)", device.c_str());
        return SIO_IN_USE;
    }
    // Programs that take no lock cannot open the port while we have it.
    marked_ = os().ioctl(fd_, TIOCEXCL, nullptr) == 0;
    return 0;
}

int PortClaim::take(const std::string& device) {
    release();
    node_ = {};
    std::string resolved;
    // A device that cannot be resolved cannot be opened either; the open says why.
    if (os().realpath(device.c_str(), resolved) == 0) {
        struct stat st {};
        if (os().stat(resolved.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) node_ = st;
        for_caller_ = stdin_is_port(node_);
        // pppd's name first: ours is only made once no other name refuses.
        std::string dir = lock_directory();
        std::string names[] = {pppd_lock_name(resolved), own_lock_name(resolved)};
        for (int i = 0; i < 2 && !for_caller_; ++i) {
            if (names[i].empty()) continue;
            int rc = check_lock_file(device, dir + "/" + names[i], i == 1);
            if (rc < 0) {
                release();
                return rc;
            }
            if (rc == kCaller) {
                // Not ours to keep: a lock file of our own under the other name goes too.
                release();
                for_caller_ = true;
            }
        }
    }

    // The lock file comes before the open: a port that another program has locked is not
    // even opened (opening raises DTR and RTS).
    int fd = os().open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd == -EBUSY) {
        warn("%s: in use by another program (marked exclusive)%s", device.c_str(),
             for_caller_ ? " (a dialer's hang-up script must run as root)" : "");
        release();
        return SIO_IN_USE;
    }
    if (fd < 0) {
        report_open_failure(device, -fd);
        release();
        return SIO_NO_UART;
    }
    fd_ = fd;
    // The other claims come before anything touches the device, so that a port in use by
    // another program is left exactly as it is. The caller's port is its own to claim.
    if (!for_caller_ && claim_device(device) < 0) {
        release();
        return SIO_IN_USE;
    }
    return fd_;
}

void PortClaim::release() {
    if (fd_ >= 0) {
        if (marked_) os().ioctl(fd_, TIOCNXCL, nullptr);
        os().close(fd_);
    }
    fd_ = -1;
    marked_ = false;
    for_caller_ = false;
    if (lock_path_.empty()) return;
    std::string content;
    if (read_small(lock_path_, content, 64) == 0 && lock_file_pid(content) == os().getpid())
        os().unlink(lock_path_.c_str());
    lock_path_.clear();
}

}  // namespace platform
