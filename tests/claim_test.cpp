// SPDX-License-Identifier: MIT
// Claiming the port against a fake system: lock files, flock, the exclusive mark, and
// the output queue that is let empty before the port is closed.
#include "platform/claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_os.h"
#include "platform/sio.h"

namespace {

using fake::kLockDir;

constexpr const char* kLockFile = "/lock/LCK..fake";

std::string ascii_pid(int pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

std::string binary_pid(int32_t pid) {
    return std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
}

std::string proc_stat(int pid, int parent) {
    // The name holds a blank and a parenthesis, as names may.
    return std::to_string(pid) + " (sh -c) x) S " + std::to_string(parent) + " 1 1 0 -1\n";
}

class Claims : public fake::PortTest {
  protected:
    Claims() {
        // This process (4242) was started by 4000, itself started by 3000, started by init.
        os_.files["/proc/4242/stat"] = proc_stat(4242, 4000);
        os_.files["/proc/4000/stat"] = proc_stat(4000, 3000);
        os_.files["/proc/3000/stat"] = proc_stat(3000, 1);
        os_.live = {1, 3000, 4000, 4242, 777};
    }

    // The lock directory's files and their contents.
    std::map<std::string, std::string> lock_dir() const {
        std::map<std::string, std::string> in_dir;
        for (const auto& [path, content] : os_.files)
            if (path.rfind(std::string(kLockDir) + "/", 0) == 0) in_dir[path] = content;
        return in_dir;
    }

    bool device_opened() const {
        return std::count(os_.calls.begin(), os_.calls.end(), "open") > 0;
    }
};

using Files = std::map<std::string, std::string>;

TEST_F(Claims, LockFileCases) {
    struct Case {
        const char* what;
        const char* device;  // as NUBO_COM1 names it
        std::string held;    // lock file there before ("" none)
        bool held_unreadable;
        bool writable;
        int status;
        std::string error_line;
        Files while_open;  // the lock directory while the port is open (or after a refusal)
        Files after;       // after SioDone
    } cases[] = {
        {"none", "/dev/fake", "", false, true, 0, "", {{kLockFile, ascii_pid(4242)}}, {}},
        {"live other process",
         "/dev/fake",
         ascii_pid(777),
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use by process 777 (lock file /lock/LCK..fake)\n",
         {{kLockFile, ascii_pid(777)}},
         {{kLockFile, ascii_pid(777)}}},
        {"dead process",
         "/dev/fake",
         ascii_pid(31000),
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(4242)}},
         {}},
        {"own parent",
         "/dev/fake",
         ascii_pid(4000),
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(4000)}},
         {{kLockFile, ascii_pid(4000)}}},
        {"grandparent",
         "/dev/fake",
         ascii_pid(3000),
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(3000)}},
         {{kLockFile, ascii_pid(3000)}}},
        {"own number, left by an earlier process",
         "/dev/fake",
         ascii_pid(4242),
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(4242)}},
         {}},
        {"binary form, live",
         "/dev/fake",
         binary_pid(777),
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use by process 777 (lock file /lock/LCK..fake)\n",
         {{kLockFile, binary_pid(777)}},
         {{kLockFile, binary_pid(777)}}},
        {"binary form, dead",
         "/dev/fake",
         binary_pid(31000),
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(4242)}},
         {}},
        {"short ASCII form",
         "/dev/fake",
         "777\n",
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use by process 777 (lock file /lock/LCK..fake)\n",
         {{kLockFile, "777\n"}},
         {{kLockFile, "777\n"}}},
        {"no process number",
         "/dev/fake",
         "garbage",
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use (lock file /lock/LCK..fake holds no process number)\n",
         {{kLockFile, "garbage"}},
         {{kLockFile, "garbage"}}},
        {"number followed by the program's name and user",
         "/dev/fake",
         "       777 dialer root\n",
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use by process 777 (lock file /lock/LCK..fake)\n",
         {{kLockFile, "       777 dialer root\n"}},
         {{kLockFile, "       777 dialer root\n"}}},
        {"number followed by a name, dead",
         "/dev/fake",
         "     31000 dialer root\n",
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(4242)}},
         {}},
        {"lock file that cannot be read",
         "/dev/fake",
         ascii_pid(31000),
         true,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use (lock file /lock/LCK..fake cannot be read: Permission denied)\n",
         {{kLockFile, ascii_pid(31000)}},
         {{kLockFile, ascii_pid(31000)}}},
        {"unwritable directory", "/dev/fake", "", false, false, 0, "", {}, {}},
        {"unwritable directory, live holder",
         "/dev/fake",
         ascii_pid(777),
         false,
         false,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use by process 777 (lock file /lock/LCK..fake)\n",
         {{kLockFile, ascii_pid(777)}},
         {{kLockFile, ascii_pid(777)}}},
        {"by-id symlink names the real device",
         "/dev/serial/by-id/usb-Modem-if00",
         ascii_pid(777),
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/serial/by-id/usb-Modem-if00: in use by process 777 (lock file "
         "/lock/LCK..fake)\n",
         {{kLockFile, ascii_pid(777)}},
         {{kLockFile, ascii_pid(777)}}},
        {"by-id symlink, free",
         "/dev/serial/by-id/usb-Modem-if00",
         "",
         false,
         true,
         0,
         "",
         {{kLockFile, ascii_pid(4242)}},
         {}},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.calls.clear();
        os_.errors.clear();
        os_.files.erase(kLockFile);
        if (!c.held.empty()) os_.files[kLockFile] = c.held;
        os_.unreadable.clear();
        if (c.held_unreadable) os_.unreadable.insert(kLockFile);
        os_.dirs_writable = c.writable;
        os_.env["NUBO_COM1"] = c.device;
        os_.links["/dev/serial/by-id/usb-Modem-if00"] = "/dev/fake";

        EXPECT_EQ(open_port(5), c.status) << c.what;
        EXPECT_EQ(os_.errors, c.error_line) << c.what;
        EXPECT_EQ(lock_dir(), c.while_open) << c.what;
        EXPECT_EQ(device_opened(), c.status == 0) << c.what << ": device opened";
        if (c.status == 0) {
            if (c.while_open.count(kLockFile) && c.while_open.at(kLockFile) == ascii_pid(4242)) {
                EXPECT_EQ(os_.modes[kLockFile], 0644u) << c.what;
            }
            EXPECT_EQ(SioDone(0), 0) << c.what;
        }
        EXPECT_EQ(lock_dir(), c.after) << c.what << ": afterwards";
    }
}

TEST_F(Claims, LockFileNumbers) {
    struct Case {
        std::string content;
        int pid;
    } cases[] = {
        {ascii_pid(1234), 1234},
        {"1234\n", 1234},
        {"  99", 99},
        {binary_pid(1234), 1234},
        {binary_pid(-5), 0},
        {"", 0},
        {"12ab\n", 0},
        {"\n", 0},
        {"99999999999999\n", 0},
        {"  1234 dialer root\n", 1234},
        {"1234x dialer\n", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::lock_file_pid(c.content), c.pid) << c.content;
}

TEST_F(Claims, LockDirectoryChoice) {
    EXPECT_EQ(platform::lock_directory(), "/lock");
    os_.env.erase("NUBO_LOCK_DIR");
    EXPECT_EQ(platform::lock_directory(), "/run/lock");
    os_.env["NUBO_LOCK_DIR"] = "";
    os_.dirs.erase("/run/lock");
    EXPECT_EQ(platform::lock_directory(), "/var/lock");
}

TEST_F(Claims, LockFileRemovedOnEveryFailureAfterIt) {
    struct Case {
        const char* what;
        int open_error;
        int flock_error;
        bool other_marked;
        bool is_tty;
        bool refuses_speed;
        int status;
    } cases[] = {
        {"open fails", EACCES, 0, false, true, false, SIO_NO_UART},
        {"open refused, marked exclusive", EBUSY, 0, false, true, false, SIO_IN_USE},
        {"flock held", 0, EWOULDBLOCK, false, true, false, SIO_IN_USE},
        {"marked exclusive by another program", 0, 0, true, true, false, SIO_IN_USE},
        {"not a terminal", 0, 0, false, false, false, SIO_NO_UART},
        {"refuses the speed", 0, 0, false, true, true, SIO_BAD_SPEED},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.open_error = c.open_error;
        os_.flock_error = c.flock_error;
        os_.exclusive = c.other_marked;
        os_.is_tty = c.is_tty;
        os_.refuses_speed = c.refuses_speed;
        EXPECT_EQ(open_port(5), c.status) << c.what;
        EXPECT_EQ(lock_dir(), Files{}) << c.what;
        EXPECT_FALSE(os_.is_open) << c.what;
        EXPECT_EQ(os_.exclusive, c.other_marked) << c.what << ": another program's mark stays";
    }
}

TEST_F(Claims, ExclusiveMarkOfAnotherProgramIsLeftInPlace) {
    os_.exclusive = true;  // a root program opened the port and marked it
    termios before = os_.attrs;
    EXPECT_EQ(open_port(5), SIO_IN_USE);
    EXPECT_EQ(os_.errors, "NUBO: /dev/fake: in use by another program (marked exclusive)\n");
    EXPECT_EQ(os_.calls, (std::vector<std::string>{"open", "flock", "gexcl", "close",
                                                   "unlink /lock/LCK..fake"}));
    EXPECT_TRUE(os_.exclusive);
    EXPECT_EQ(std::memcmp(&os_.attrs, &before, sizeof before), 0) << "settings untouched";
}

TEST_F(Claims, OwnMarkSetAfterTheChecksAndClearedBeforeClose) {
    ASSERT_EQ(open_port(-1), 0);
    EXPECT_TRUE(os_.exclusive);
    ASSERT_EQ(SioDone(0), 0);
    EXPECT_FALSE(os_.exclusive);
    std::vector<std::string> claims;
    for (const std::string& call : os_.calls)
        if (call != "tcsetattr" && call != "modem") claims.push_back(call);
    EXPECT_EQ(claims, (std::vector<std::string>{"open", "flock", "gexcl", "excl", "nxcl", "close",
                                                "unlink /lock/LCK..fake"}));
}

TEST_F(Claims, DoneLetsTheOutputQueueEmptyBeforeDtrDrops) {
    struct Case {
        const char* what;
        int code;     // speed code
        int queued;   // bytes still to leave (one per 10 ms)
        bool ending;  // the run ends on a signal
        int64_t min_ns, max_ns;
        bool discarded;  // what could not leave in time is flushed away
    } cases[] = {
        {"empty", 0, 0, false, 0, 0, false},
        {"three keys at 300 bit/s", 0, 10, false, 100'000'000, 120'000'000, false},
        {"speed 0, three keys", -1, 10, false, 100'000'000, 120'000'000, false},
        {"held by flow control", 0, 100000, false, 1'000'000'000, 1'020'000'000, true},
        {"held, ending on a signal", 0, 100000, true, 100'000'000, 120'000'000, true},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.calls.clear();
        os_.modem_bits = 0;
        ASSERT_EQ(open_port(c.code), 0) << c.what;
        ASSERT_EQ(SioDTR(0, 'S'), 0);
        os_.outq = c.queued;
        platform::services().ending = c.ending;
        int64_t t0 = os_.clock_ns;
        EXPECT_EQ(SioDone(0), 0) << c.what;
        int64_t took = os_.clock_ns - t0;
        EXPECT_GE(took, c.min_ns) << c.what;
        EXPECT_LE(took, c.max_ns) << c.what;
        EXPECT_EQ(os_.outq_when_set, 0) << c.what << ": settings put back after the queue";
        if (c.code >= 0) {
            EXPECT_EQ(os_.outq_when_lines_dropped, 0) << c.what << ": DTR drops after the queue";
            EXPECT_EQ(os_.modem_bits, 0) << c.what;
        } else {
            EXPECT_EQ(os_.modem_bits, TIOCM_DTR) << c.what << ": speed 0 keeps DTR up";
        }
        bool flushed = std::count(os_.calls.begin(), os_.calls.end(), "tcflush out") > 0;
        EXPECT_EQ(flushed, c.discarded) << c.what;
    }
}

}  // namespace
