// SPDX-License-Identifier: MIT
// Claiming a serial port the ways the other programs on the system claim it, so that none
// of them is disturbed and none of their claims is taken away: a UUCP lock file before the
// device is opened, then flock() on the device, then its exclusive mark.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct Claim {
    std::string lock_path;  // the lock file this process made (empty: none to remove)
    bool marked = false;    // this process set the exclusive mark and must clear it
};

// The lock-file step, before the device is opened. 0 to go on (with a lock file of our own
// when the lock directory is writable), or SIO_IN_USE after one line on standard error.
int claim_lock_file(const std::string& device, Claim& claim);

// flock() and a look at the exclusive mark on the opened device, before anything else
// touches it. 0, or SIO_IN_USE after one line on standard error.
int claim_device(int fd, const std::string& device);

// Marks the port exclusive, so that programs that take no lock cannot open it.
void mark_exclusive(int fd, Claim& claim);

// Clears the exclusive mark if this process set it; call before closing the device.
void release_device(int fd, Claim& claim);

// Removes the lock file this process made, if it still names this process.
void release_lock_file(Claim& claim);

// Where lock files live: NUBO_LOCK_DIR, else /run/lock, else /var/lock.
std::string lock_directory();

// The process number a lock file holds: ten-character ASCII ("%10d\n", blanks and a
// newline around the digits) or a 4-byte binary number; 0 when it holds neither.
int lock_file_pid(std::string_view content);

}  // namespace platform
