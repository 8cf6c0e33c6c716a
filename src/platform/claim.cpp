// SPDX-License-Identifier: MIT
#include "platform/claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "platform/sio.h"
#include "platform/warn.h"

namespace platform {

namespace {

// Reads at most `limit` bytes of a small file. Never follows a symlink planted in a
// world-writable lock directory, and never waits on a FIFO.
int read_small(const std::string& path, std::string& content, size_t limit) {
    content.clear();
    int fd = os().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return fd;
    char buffer[512];
    int rc = 0;
    while (content.size() < limit) {
        ssize_t n = os().read(fd, buffer, std::min(sizeof buffer, limit - content.size()));
        if (n == -EINTR) continue;
        if (n < 0) rc = static_cast<int>(n);
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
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

bool create_lock_file(const std::string& path) {
    int fd = os().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%10d\n", os().getpid());
    bool written = os().write(fd, text, static_cast<size_t>(n)) == n;
    // Other programs read it whatever our umask is.
    os().fchmod(fd, 0644);
    os().close(fd);
    if (!written) os().unlink(path.c_str());
    return written;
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
        std::string_view rest = content.substr(end);
        bool only_blanks = rest.find_first_not_of(" \n") == std::string_view::npos;
        if (end > begin && only_blanks) return static_cast<int>(value);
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

int claim_lock_file(const std::string& device, Claim& claim) {
    claim.lock_path.clear();
    std::string resolved;
    // A device that cannot be resolved cannot be opened either; the open says why.
    if (os().realpath(device.c_str(), resolved) < 0) return 0;
    std::string name = resolved.substr(resolved.rfind('/') + 1);
    if (name.empty()) return 0;
    std::string path = lock_directory() + "/LCK.." + name;
    int own = os().getpid();

    // A few rounds, for a lock file that another program removes or makes meanwhile.
    for (int round = 0; round < 3; ++round) {
        std::string content;
        int rc = read_small(path, content, 64);
        if (rc == -ENOENT) {
            if (create_lock_file(path)) {
                claim.lock_path = path;
                return 0;
            }
            // A directory that is not writable: go on without a lock file of our own.
            int fd = os().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (fd == -ENOENT) return 0;
            if (fd >= 0) os().close(fd);
            continue;  // someone else made one just now: look at it
        }
        int pid = rc < 0 ? 0 : lock_file_pid(content);
        if (pid == own) {
            // Left by an earlier process that had our number: ours now.
            claim.lock_path = path;
            return 0;
        }
        if (pid > 0 && is_ancestor(pid)) return 0;  // the dialer's lock stays the dialer's
        if (pid > 0 && os().process_exists(pid) == -ESRCH) {
            os().unlink(path.c_str());  // stale: its process is gone
            continue;
        }
        if (pid > 0) {
            warn("%s: in use by process %d (lock file %s)", device.c_str(), pid, path.c_str());
        } else {
            // Unreadable, or written by a program that has not put its number in yet.
            warn("%s: in use (lock file %s holds no process number)", device.c_str(), path.c_str());
        }
        return SIO_IN_USE;
    }
    warn("%s: in use (lock file %s keeps changing)", device.c_str(), path.c_str());
    return SIO_IN_USE;
}

int claim_device(int fd, const std::string& device) {
    if (os().flock(fd, LOCK_EX | LOCK_NB) == -EWOULDBLOCK) {
        warn("%s: in use by another program", device.c_str());
        return SIO_IN_USE;
    }
    // Root passes another program's exclusive mark on open, so it is looked at here.
    int exclusive = 0;
    if (os().ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
        warn("%s: in use by another program (marked exclusive)", device.c_str());
        return SIO_IN_USE;
    }
    return 0;
}

void mark_exclusive(int fd, Claim& claim) {
    claim.marked = os().ioctl(fd, TIOCEXCL, nullptr) == 0;
}

void release_device(int fd, Claim& claim) {
    if (claim.marked) os().ioctl(fd, TIOCNXCL, nullptr);
    claim.marked = false;
}

void release_lock_file(Claim& claim) {
    if (claim.lock_path.empty()) return;
    std::string content;
    if (read_small(claim.lock_path, content, 64) == 0 && lock_file_pid(content) == os().getpid())
        os().unlink(claim.lock_path.c_str());
    claim.lock_path.clear();
}

}  // namespace platform
