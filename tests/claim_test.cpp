// SPDX-License-Identifier: MIT
// Claiming the port against a fake system: lock files, flock, the exclusive mark, and
// the output queue that is let empty before the port is closed.
#include "platform/claim.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "fake_os.h"
#include "platform/sio.h"

namespace {

using fake::kLockDir;

// Opens and closes the serial port against a scripted system and checks who gets it and what is
// left behind. Most tests are tables: a row resets the services, sets up the fake's files, errors
// and open descriptors, opens the port, compares the results and closes it if it opened. The fake
// os_ lives through a whole test, so a row must put back what an earlier row changed. Its call
// list, clock, settings and exclusive mark are the evidence for order and timing. Code 5 opens at
// a fixed speed, code -1 at speed 0, which keeps the port's present speed.
constexpr const char* kLockFile = "/lock/LCK..fake";

// Ten columns, right-aligned, and a line break: 4242 gives six blanks, the number and the newline,
// 11 bytes in all. The tests expect nubo's own lock files in exactly this form.
std::string ascii_pid(int pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

// The four bytes of the number as they lie in memory, with no line break. The length is passed
// because small numbers contain zero bytes, at which a C string would end.
std::string binary_pid(int32_t pid) {
    return std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
}

// The parent's number is the second field after the name's last parenthesis. A reader that splits
// at blanks, or stops at the first ")", would take a wrong field from "4242 (sh -c) x) S 4000".
std::string proc_stat(int pid, int parent) {
    // The name holds a blank and a parenthesis, as names may.
    return std::to_string(pid) + " (sh -c) x) S " + std::to_string(parent) + " 1 1 0 -1\n";
}

// The common ground of the tests: a chain of parent processes that nubo can climb through /proc,
// and helpers that look at the result from outside.
class Claims : public fake::PortTest {
  protected:
    Claims() {
        // This process (4242) was started by 4000, itself started by 3000, started by init.
        os_.files["/proc/4242/stat"] = proc_stat(4242, 4000);
        os_.files["/proc/4000/stat"] = proc_stat(4000, 3000);
        os_.files["/proc/3000/stat"] = proc_stat(3000, 1);
        // 777 is alive but has no place in the chain, so it serves as the foreign holder. 31000 is
        // missing here and serves as the dead process whose lock is stale.
        os_.live = {1, 3000, 4000, 4242, 777};
    }

    // The lock directory's files and their contents.
    std::map<std::string, std::string> lock_dir() const {
        // The fake keeps all files in one map, so the /proc entries are left out by the path
        // prefix. The slash in the prefix keeps out a sibling whose name merely begins like the
        // directory's.
        std::map<std::string, std::string> in_dir;
        for (const auto& [path, content] : os_.files)
            if (path.rfind(std::string(kLockDir) + "/", 0) == 0) in_dir[path] = content;
        return in_dir;
    }

    // Looks through the whole call list, so a test with several rows must clear the list before
    // each opening, or an earlier row's open would count.
    bool device_opened() const {
        return std::count(os_.calls.begin(), os_.calls.end(), "open") > 0;
    }
};

using Files = std::map<std::string, std::string>;

// Each row puts one lock file in place and follows it through opening and closing. A live
// stranger's lock refuses the port and stays; a dead process's lock is replaced by nubo's own; a
// parent's or grandparent's lock lets nubo in and is neither rewritten nor removed.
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
        int unlink_error = 0;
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
        // Every process descends from process 1: its lock file is a live holder's.
        {"process 1, without the device open",
         "/dev/fake",
         ascii_pid(1),
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use by process 1 (lock file /lock/LCK..fake)\n",
         {{kLockFile, ascii_pid(1)}},
         {{kLockFile, ascii_pid(1)}}},
        {"stale, in a sticky directory of another user",
         "/dev/fake",
         ascii_pid(31000),
         false,
         true,
         SIO_IN_USE,
         "NUBO: /dev/fake: in use (stale lock file /lock/LCK..fake of process 31000 cannot be "
         "removed: Permission denied)\n",
         {{kLockFile, ascii_pid(31000)}},
         {{kLockFile, ascii_pid(31000)}},
         EPERM},  // what a sticky directory answers for another user's file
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
        // Taken away first, because a row without a held lock writes nothing here and would
        // otherwise start with the file of the row before.
        os_.files.erase(kLockFile);
        if (!c.held.empty()) os_.files[kLockFile] = c.held;
        os_.unreadable.clear();
        if (c.held_unreadable) os_.unreadable.insert(kLockFile);
        os_.dirs_writable = c.writable;
        os_.unlink_error = c.unlink_error;
        os_.env["NUBO_COM1"] = c.device;
        // The link leads to /dev/fake, so the lock is named after the real device and meets the
        // locks of programs that use its plain name. Messages still show the name the user gave.
        os_.links["/dev/serial/by-id/usb-Modem-if00"] = "/dev/fake";

        EXPECT_EQ(open_port(5), c.status) << c.what;
        EXPECT_EQ(os_.errors, c.error_line) << c.what;
        EXPECT_EQ(lock_dir(), c.while_open) << c.what;
        // A refusal over a lock file must come before the device is touched, so here the open call
        // has to be missing whenever the status is not 0.
        EXPECT_EQ(device_opened(), c.status == 0) << c.what << ": device opened";
        if (c.status == 0) {
            // The mode is checked only on a lock that nubo wrote itself. An ancestor's lock keeps
            // its own mode, and an unwritable directory has no entry, for which at() would throw
            // without the count() before it.
            if (c.while_open.count(kLockFile) && c.while_open.at(kLockFile) == ascii_pid(4242)) {
                EXPECT_EQ(os_.modes[kLockFile], 0644u) << c.what;
            }
            EXPECT_EQ(SioDone(0), 0) << c.what;
        }
        // Also checked after a refusal, where SioDone was not called: the holder's file must still
        // be there, byte for byte.
        EXPECT_EQ(lock_dir(), c.after) << c.what << ": afterwards";
    }
}

// Covers the gap between reading a stale lock and removing it. What was read may no longer be what
// lies under that name, so it has to be checked again once the flock is held.
TEST_F(Claims, StaleLockReplacedMeanwhileIsKept) {
    // Another run removes the stale lock and writes its own between our read and our
    // flock on the stale file: the new lock is not ours to remove.
    os_.files[kLockFile] = ascii_pid(31000);
    // Plays the other run at the moment nubo asks for the flock. The guard lets the swap happen
    // once: after it the file holds 777 and a further flock changes nothing.
    os_.on_lock_file_flock = [&](const std::string& path) {
        if (path != kLockFile || os_.files[kLockFile] != ascii_pid(31000)) return;
        // Erased and then made anew, not rewritten in place, because the other run would likewise
        // unlink the stale file and create its own.
        os_.files.erase(kLockFile);
        os_.make_file(kLockFile, ascii_pid(777));
    };
    EXPECT_EQ(open_port(5), SIO_IN_USE);
    EXPECT_EQ(os_.errors, "NUBO: /dev/fake: in use by process 777 (lock file /lock/LCK..fake)\n");
    EXPECT_EQ(lock_dir(), (Files{{kLockFile, ascii_pid(777)}}));
    EXPECT_FALSE(device_opened());

    // Unchanged under the flock: removed, and ours made in its place.
    os_.files[kLockFile] = ascii_pid(31000);
    // Without the hook nobody interferes, and the same stale number now leads to nubo's own lock.
    os_.on_lock_file_flock = nullptr;
    os_.errors.clear();
    ASSERT_EQ(open_port(5), 0);
    EXPECT_EQ(lock_dir(), (Files{{kLockFile, ascii_pid(4242)}}));
    auto flocked = std::find(os_.calls.begin(), os_.calls.end(), "flock /lock/LCK..fake");
    auto removed = std::find(os_.calls.begin(), os_.calls.end(), "unlink /lock/LCK..fake");
    EXPECT_LT(flocked, removed) << "removed only under the stale file's flock";
}

TEST_F(Claims, ProcessOneHoldingTheDeviceIsTheCaller) {
    // A container's main process that has the port open and locked runs nubo.
    os_.files[kLockFile] = ascii_pid(1);
    // This entry is the whole difference from the refused process 1 row of LockFileCases. Every
    // process descends from 1, so its lock counts as the caller's only when it also has the device
    // open.
    os_.proc_fds["/proc/1/fd/4"] = "/dev/fake";
    os_.exclusive = true;
    ASSERT_EQ(open_port(-1), 0);
    EXPECT_EQ(os_.errors, "");
    ASSERT_EQ(SioDone(0), 0);
    EXPECT_EQ(lock_dir(), (Files{{kLockFile, ascii_pid(1)}}));
    // The mark was there before nubo came, so closing must not clear it, just as the lock file of
    // process 1 stays.
    EXPECT_TRUE(os_.exclusive);
}

TEST_F(Claims, PppdLockName) {
    // pppd names the lock of /dev/pts/3 LCK..pts_3; ours stays LCK..3.
    EXPECT_EQ(platform::pppd_lock_name("/dev/pts/3"), "LCK..pts_3");
    // The parts below /dev/ are joined with underscores. A device directly in /dev gives no second
    // name, because its only part is already the name of the usual lock, and a path outside /dev
    // gives none either.
    EXPECT_EQ(platform::pppd_lock_name("/dev/usb/tts/0"), "LCK..usb_tts_0");
    EXPECT_EQ(platform::pppd_lock_name("/dev/ttyS0"), "");
    EXPECT_EQ(platform::pppd_lock_name("/tmp/dev/x"), "");
    EXPECT_EQ(platform::own_lock_name("/dev/pts/3"), "LCK..3");

    constexpr const char* kOwn = "/lock/LCK..3";
    constexpr const char* kPppd = "/lock/LCK..pts_3";
    struct Case {
        const char* what;
        std::string pppd_lock;
        int status;
        std::string error_line;
        // With the dialer's lock in place nubo adds none of its own, so only the pppd name
        // appears. With a stale one, that file goes and the lock is made under nubo's name.
        Files while_open;
    } cases[] = {
        {"live holder",
         ascii_pid(777),
         SIO_IN_USE,
         "NUBO: /dev/pts/3: in use by process 777 (lock file /lock/LCK..pts_3)\n",
         {{kPppd, ascii_pid(777)}}},
        {"stale", ascii_pid(31000), 0, "", {{kOwn, ascii_pid(4242)}}},
        {"the dialer that runs nubo", ascii_pid(4000), 0, "", {{kPppd, ascii_pid(4000)}}},
        {"none", "", 0, "", {{kOwn, ascii_pid(4242)}}},
    };
    // The fake device moves to the path under test, and the port variable has to follow it.
    os_.path = "/dev/pts/3";
    os_.env["NUBO_COM1"] = os_.path;
    for (const Case& c : cases) {
        platform::reset_services();
        os_.errors.clear();
        // Both names are erased for each row, since a refused row leaves the pppd lock lying there
        // and the next row would meet it.
        os_.files.erase(kOwn);
        os_.files.erase(kPppd);
        if (!c.pppd_lock.empty()) os_.files[kPppd] = c.pppd_lock;
        EXPECT_EQ(open_port(5), c.status) << c.what;
        EXPECT_EQ(os_.errors, c.error_line) << c.what;
        EXPECT_EQ(lock_dir(), c.while_open) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(SioDone(0), 0) << c.what;
        }
    }
}

// nubo may borrow a port that its parent already holds, known by the parent's lock file or by a
// standard input open on the port for reading and writing. A borrowed port is used without
// claiming it and given back unchanged.
TEST_F(Claims, DialersPort) {
    // The dialer (4000, nubo's parent) holds the port open, locked and marked exclusive,
    // and runs nubo from its hang-up script.
    struct Case {
        const char* what;
        bool lock_of_parent;
        bool stdin_port;
        int stdin_flags;
        // EBUSY is how the system answers an ordinary user's open of a terminal marked exclusive;
        // root gets past the mark, which the added hint about the script relies on.
        int open_error;
        int status;
        std::string error_line;
    } cases[] = {
        {"lock file of the parent", true, false, O_RDONLY, 0, 0, ""},
        {"standard input is the port", false, true, O_RDWR, 0, 0, ""},
        {"as an ordinary user", true, false, O_RDONLY, EBUSY, SIO_IN_USE,
         "NUBO: /dev/fake: in use by another program (marked exclusive) (a dialer's hang-up "
         "script must run as root)\n"},
        // Read-only, it is not how a dialer hands over its port: its flock refuses.
        {"standard input is the port, read-only", false, true, O_RDONLY, 0, SIO_IN_USE,
         "NUBO: /dev/fake: in use by another program\n"},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.calls.clear();
        os_.errors.clear();
        os_.files.erase(kLockFile);
        if (c.lock_of_parent) os_.files[kLockFile] = ascii_pid(4000);
        os_.stdin_is_device = c.stdin_port;
        os_.stdin_flags = c.stdin_flags;
        os_.open_error = c.open_error;
        // Every row has the flock refused and the mark set, so a row that ends with status 0
        // proves that nubo did not depend on either.
        os_.flock_error = EWOULDBLOCK;
        os_.exclusive = true;
        os_.proc_fds["/proc/4000/fd/3"] = "/dev/fake";
        termios before = os_.attrs;
        EXPECT_EQ(open_port(-1), c.status) << c.what;
        EXPECT_EQ(os_.errors, c.error_line) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(SioDone(0), 0) << c.what;
            // None of these calls may appear in a borrowed session: they would take the claim,
            // clear the dialer's mark or throw away input that belongs to the dialer. The list was
            // cleared for this row, so a count of 0 covers the opening and the closing.
            for (const char* claim : {"flock", "gexcl", "excl", "nxcl", "tcflush"})
                EXPECT_EQ(std::count(os_.calls.begin(), os_.calls.end(), claim), 0)
                    << c.what << ": " << claim;
            EXPECT_EQ(std::memcmp(&os_.attrs, &before, sizeof before), 0)
                << c.what << ": the dialer's settings exactly as found, HUPCL included";
        }
        EXPECT_TRUE(os_.exclusive) << c.what << ": the dialer's mark stays";
        Files locks;
        // The expected directory holds the parent's lock or nothing at all. Where standard input
        // is the port, nubo must not leave a lock of its own behind.
        if (c.lock_of_parent) locks[kLockFile] = ascii_pid(4000);
        EXPECT_EQ(lock_dir(), locks) << c.what;
    }
}

// HUPCL makes the last close drop DTR, which hangs up a modem. At speed 0 the last holder clears
// it to keep the call; next to another holder the setting and the waiting input are left alone.
TEST_F(Claims, DoneNextToAnotherHolder) {
    // A getty waiting for a call keeps the port open with HUPCL on.
    struct Case {
        const char* what;
        int code;
        bool other_holder;
        bool hupcl_after;
        bool input_discarded;
    } cases[] = {
        {"speed 0, last holder", -1, false, false, true},
        {"speed 0, another holder", -1, true, true, false},
        {"fixed speed, last holder", 5, false, true, true},
        {"fixed speed, another holder", 5, true, true, false},
    };
    const termios before = os_.attrs;
    for (const Case& c : cases) {
        platform::reset_services();
        os_.calls.clear();
        os_.attrs = before;
        os_.proc_fds.clear();
        if (c.other_holder) os_.proc_fds["/proc/777/fd/0"] = "/dev/fake";
        // nubo's own process number is 4242. If this entry counted, each row would seem to have
        // another holder and the two last holder rows would fail.
        os_.proc_fds["/proc/4242/fd/7"] = "/dev/fake";  // our own descriptor does not count
        ASSERT_EQ(open_port(c.code), 0) << c.what;
        // Comes in after the opening and is never read, so at the close it is still there to be
        // discarded or kept.
        os_.arrive("modem still talking");
        ASSERT_EQ(SioDone(0), 0) << c.what;
        EXPECT_EQ((os_.attrs.c_cflag & HUPCL) != 0, c.hupcl_after) << c.what;
        termios expected = before;
        // Built from the settings found before the opening, so the comparison allows a change in
        // this one bit and nowhere else.
        if (!c.hupcl_after) expected.c_cflag &= ~HUPCL;
        EXPECT_EQ(std::memcmp(&os_.attrs, &expected, sizeof expected), 0) << c.what;
        // Discarded just before the settings go back, so that restored echo finds nothing.
        auto unmarked = std::find(os_.calls.begin(), os_.calls.end(), "nxcl");
        // The check below steps back two calls from the clearing of the mark. With fewer before
        // it, or none found in a short list, that step would leave the vector.
        ASSERT_GE(unmarked - os_.calls.begin(), 2) << c.what;
        if (c.input_discarded) {
            EXPECT_EQ(std::vector<std::string>(unmarked - 2, unmarked),
                      (std::vector<std::string>{"tcflush", "tcsetattr"}))
                << c.what;
        } else {
            EXPECT_EQ(std::count(os_.calls.begin(), os_.calls.end(), "tcflush"), 0) << c.what;
        }
        // With another holder the bytes must still be there for it to read; as the last holder
        // nubo leaves nothing.
        EXPECT_EQ(os_.rx.empty(), c.input_discarded) << c.what;
        // The kept bytes of one row would otherwise be waiting in the next.
        os_.rx.clear();
    }
}

// Serial ports are the same device when their numbers agree, whatever node or filesystem they were
// opened through. Pseudo-terminal numbers repeat in each devpts instance, so there the filesystem
// must agree as well.
TEST_F(Claims, OnlyHoldersOfTheSameDeviceCount) {
    // At speed 0 the close clears HUPCL only when nobody else has the device open.
    const dev_t kSerial = makedev(4, 67);
    const dev_t kPty = makedev(136, 3);
    struct Case {
        const char* what;
        dev_t rdev;
        const char* holders_node;  // what the other process opened
        dev_t holders_fs;
        bool counts;
    } cases[] = {
        {"a real port through a node on another filesystem", kSerial, "/srv/ttyS3", 9, true},
        {"a real port through its own node", kSerial, "/dev/fake", 5, true},
        {"a pseudo-terminal of another devpts instance", kPty, "/ctr/dev/pts/3", 51, false},
        {"a pseudo-terminal of the same instance", kPty, "/dev/fake", 5, true},
    };
    const termios before = os_.attrs;
    // The device under test is on filesystem 5. The nodes listed for the other process are on 9
    // and 51, so both differ from it and only the kind of device decides.
    os_.device_fs = 5;
    for (const Case& c : cases) {
        platform::reset_services();
        os_.attrs = before;
        os_.device_rdev = c.rdev;
        os_.other_nodes = {{"/srv/ttyS3", 9}, {"/ctr/dev/pts/3", 51}};
        // A single foreign descriptor, so the outcome of a row rests on whether this node is taken
        // for the same device.
        os_.proc_fds = {{"/proc/777/fd/5", c.holders_node}};
        ASSERT_EQ(open_port(-1), 0) << c.what;
        ASSERT_EQ(SioDone(0), 0) << c.what;
        // The setting shows the decision from outside: HUPCL survives at speed 0 only when the
        // other process was counted as a holder.
        EXPECT_EQ((os_.attrs.c_cflag & HUPCL) != 0, c.counts) << c.what;
    }
}

// The table pins down when the search for other holders is made. A holder that appears after the
// last look goes unnoticed, and one that was seen counts even if it has left by the close.
TEST_F(Claims, HolderSeenWhileTheRunWaits) {
    // The look is made in the pause before the first command; the close goes by what it
    // saw. Terminal mode looks again when it goes idle a second or more after the last look.
    struct Case {
        const char* what;
        bool terminal;
        int64_t idle_after_ns;  // terminal mode: idle again this long after the first look
        bool holder_while_waiting;
        bool holder_at_the_close;
        bool hupcl_after;
    } cases[] = {
        {"log mode, holder in the pause, gone at the close", false, 0, true, false, true},
        {"log mode, holder only at the close", false, 0, false, true, false},
        {"terminal mode, holder from 0.5 s after the first idle", true, 500'000'000, false, true,
         false},
        {"terminal mode, holder from 1.5 s after the first idle", true, 1'500'000'000, false, true,
         true},
    };
    const termios before = os_.attrs;
    const std::map<std::string, std::string> holder = {{"/proc/777/fd/0", "/dev/fake"}};
    for (const Case& c : cases) {
        platform::reset_services();
        os_.attrs = before;
        os_.proc_fds.clear();
        if (c.holder_while_waiting) os_.proc_fds = holder;
        ASSERT_EQ(open_port(-1), 0) << c.what;
        if (c.terminal) {
            // A key is queued first so that SioIdle has something to wake for. Reading it
            // afterwards empties the queue, so the second idle again ends on its own key.
            os_.keys.push_back('a');
            SioIdle(0);
            EXPECT_EQ(SioKeyRead(), 'a') << c.what;
            // The clock is moved by hand. After 0.5 s the first look still holds and the new
            // holder is missed, so HUPCL is cleared; after 1.5 s a second look finds it and HUPCL
            // stays.
            os_.clock_ns += c.idle_after_ns;
            if (c.holder_at_the_close) os_.proc_fds = holder;
            os_.keys.push_back('b');
            SioIdle(0);
            EXPECT_EQ(SioKeyRead(), 'b') << c.what;
        } else {
            SioDelay(18);
            // The holder is taken away after the pause, so in the first log mode row only the
            // memory of the look can keep HUPCL.
            os_.proc_fds.clear();
            if (c.holder_at_the_close) os_.proc_fds = holder;
        }
        ASSERT_EQ(SioDone(0), 0) << c.what;
        EXPECT_EQ((os_.attrs.c_cflag & HUPCL) != 0, c.hupcl_after) << c.what;
    }
}

// The result 0 means no usable number. "  99" is four bytes long, like the binary form, yet reads
// as text, so length alone does not decide. Further words may follow after a blank, but "1234x" is
// refused, as are a negative binary number and one too large for a process number.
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

// The directory named in the environment comes first, then /run/lock. Once /run/lock is gone from
// the fake's directories, the choice falls to /var/lock.
TEST_F(Claims, LockDirectoryChoice) {
    EXPECT_EQ(platform::lock_directory(), "/lock");
    os_.env.erase("NUBO_LOCK_DIR");
    EXPECT_EQ(platform::lock_directory(), "/run/lock");
    os_.env["NUBO_LOCK_DIR"] = "";
    os_.dirs.erase("/run/lock");
    EXPECT_EQ(platform::lock_directory(), "/var/lock");
}

// By the time these steps fail nubo's lock file already exists, so each way out has to remove it.
// The rows follow the order of the opening, and each one gets past the checks that stopped the
// rows before it.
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
        // All five settings are assigned in each row, also those with nothing to fail, so that no
        // failure carries over from the row before.
        os_.open_error = c.open_error;
        os_.flock_error = c.flock_error;
        os_.exclusive = c.other_marked;
        os_.is_tty = c.is_tty;
        os_.refuses_speed = c.refuses_speed;
        EXPECT_EQ(open_port(5), c.status) << c.what;
        EXPECT_EQ(lock_dir(), Files{}) << c.what;
        EXPECT_FALSE(os_.is_open) << c.what;
        // Where no other program had marked the port, the same line demands that nubo leaves no
        // mark of its own after a late failure such as a refused speed.
        EXPECT_EQ(os_.exclusive, c.other_marked) << c.what << ": another program's mark stays";
    }
}

TEST_F(Claims, ExclusiveMarkOfAnotherProgramIsLeftInPlace) {
    os_.exclusive = true;  // a root program opened the port and marked it
    termios before = os_.attrs;
    EXPECT_EQ(open_port(5), SIO_IN_USE);
    EXPECT_EQ(os_.errors, "NUBO: /dev/fake: in use by another program (marked exclusive)\n");
    // The whole list is compared, so what is missing matters too: no excl or nxcl, which would
    // take over or clear the other program's mark, and no tcsetattr. The lock file goes last,
    // after the close.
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
    // Calls that deal with settings, modem lines and queues are left out, so the comparison sees
    // only the steps that claim and release the port.
    for (const std::string& call : os_.calls)
        if (call != "tcsetattr" && call != "modem" && call != "tcflush") claims.push_back(call);
    // gexcl must come before excl, or nubo would find its own mark and take it for another
    // program's. nxcl needs the descriptor and so comes before close, and the lock file is removed
    // last, when the port is really free.
    EXPECT_EQ(claims, (std::vector<std::string>{"open", "flock", "gexcl", "excl", "nxcl", "close",
                                                "unlink /lock/LCK..fake"}));
}

// Ten bytes at one per 10 ms need 100 ms, and 20 ms more are allowed. 100000 bytes would need 1000
// s, so there the limit shows: one second in a normal run, 100 ms when a signal is ending it.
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
        // Cleared for each row, because the speed 0 row leaves DTR up on purpose.
        os_.modem_bits = 0;
        ASSERT_EQ(open_port(c.code), 0) << c.what;
        ASSERT_EQ(SioDTR(0, 'S'), 0);
        // Filled only after the opening, so that the time measured from here on is that of SioDone
        // alone.
        os_.outq = c.queued;
        platform::services().ending = c.ending;
        int64_t t0 = os_.clock_ns;
        EXPECT_EQ(SioDone(0), 0) << c.what;
        int64_t took = os_.clock_ns - t0;
        EXPECT_GE(took, c.min_ns) << c.what;
        EXPECT_LE(took, c.max_ns) << c.what;
        // Holds for the two held rows as well, since what could not leave is flushed before the
        // settings go back.
        EXPECT_EQ(os_.outq_when_set, 0) << c.what << ": settings put back after the queue";
        if (c.code >= 0) {
            EXPECT_EQ(os_.outq_when_lines_dropped, 0) << c.what << ": DTR drops after the queue";
            EXPECT_EQ(os_.modem_bits, 0) << c.what;
        } else {
            EXPECT_EQ(os_.modem_bits, TIOCM_DTR) << c.what << ": speed 0 keeps DTR up";
        }
        // The output flush must be seen only in the rows that ran out of time; after a queue that
        // emptied by itself it would point to a wait that was cut short.
        bool flushed = std::count(os_.calls.begin(), os_.calls.end(), "tcflush out") > 0;
        EXPECT_EQ(flushed, c.discarded) << c.what;
    }
}

}  // namespace
