// SPDX-License-Identifier: MIT
// Claiming a serial port the ways the other programs on the system claim it, so that none
// of them is disturbed and none of their claims is taken away: a UUCP lock file before the
// device is opened, then flock() on the device, then its exclusive mark.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The claims on one port, taken and released as a unit.
class PortClaim {
  public:
    // Takes the lock file, opens the device (O_RDWR | O_NOCTTY | O_NONBLOCK), takes flock()
    // on it and marks it exclusive. A port held by nubo's caller (a dialer whose lock file
    // names one of nubo's ancestors, or whose port is nubo's standard input) is only opened:
    // no claim of our own, none of the caller's refused, its mark left as found.
    // Returns the open descriptor, or SIO_IN_USE or SIO_NO_UART after one line on standard
    // error, with nothing left taken.
    int take(const std::string& device);
    // Clears the mark if we set it, closes the device, removes our own lock file. Nothing
    // to do when nothing is taken; safe to call again.
    void release();

    int fd() const { return fd_; }
    // The port is held by nubo's caller: nubo took no claim of its own.
    bool for_caller() const { return for_caller_; }

  private:
    // The lock-file step under one name: 0 free (with our own lock file when `create` and
    // the directory is writable), 1 held by the caller, or SIO_IN_USE after a line.
    int check_lock_file(const std::string& device, const std::string& path, bool create);
    // The flock and exclusive-mark steps on the opened device.
    int claim_device(const std::string& device);

    int fd_ = -1;
    std::string lock_path_;  // the lock file we made (empty: none to remove)
    bool marked_ = false;    // we set the exclusive mark and must clear it
    bool for_caller_ = false;
    struct stat node_ {};  // the device node, when known before the open (st_rdev 0: not known)
};

// The look for another process that has the device open (seen in /proc/PID/fd), made a
// slice at a time while the program waits anyway, so that the end of a run does not wait
// for it. What cannot be looked at (another user's processes) counts as not holding.
class HolderLook {
  public:
    // Begins a new look for the device open as `fd`. The answer of the last look that
    // ended stands until this one ends.
    void start(int fd);
    // Looks on until the monotonic clock reaches `until_ns` (at least one process per
    // call). True while more is left.
    bool step(int64_t until_ns);
    bool running() const { return running_; }
    // Another process has the device open, as far as the last look that ended saw. When
    // none has ended yet, the one under way is made to its end first.
    bool held();
    // When the last look ended, and the time its slices took.
    int64_t ended_ns() const { return ended_ns_; }
    int64_t cost_ns() const { return cost_ns_; }

  private:
    struct stat device_ {};
    std::vector<std::string> entries_;  // /proc's names, looked at in turn
    size_t next_ = 0;
    bool listed_ = false;
    bool running_ = false;
    bool answered_ = false;
    bool held_ = false;
    int64_t spent_ns_ = 0;
    int64_t ended_ns_ = 0;
    int64_t cost_ns_ = 0;
};

// True when the file `st` describes is the device `device` describes: a character device
// of the same number, and for a pseudo-terminal in the same devpts instance (each instance,
// a container's /dev/pts, numbers its terminals from 0 on its own).
bool same_device(const struct stat& st, const struct stat& device);

// Where lock files live: NUBO_LOCK_DIR, else /run/lock, else /var/lock.
std::string lock_directory();

// The lock-file names that are looked at for the device at `resolved` (symlinks resolved):
// LCK..<last part>, our own, and for a device in a subdirectory of /dev the form pppd
// writes, the path below /dev with '/' turned into '_' (LCK..pts_3 for /dev/pts/3).
std::string own_lock_name(const std::string& resolved);
std::string pppd_lock_name(const std::string& resolved);  // empty when it is the same

// The process number a lock file holds: ten-character ASCII ("%10d\n", blanks and a
// newline around the digits) or a 4-byte binary number; 0 when it holds neither.
int lock_file_pid(std::string_view content);

}  // namespace platform
