// SPDX-License-Identifier: MIT
#include "platform/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_os.h"
#include "platform/process.h"
#include "platform/sio.h"
#include "temp_dir.h"

namespace {

using platform::LogFile;

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    TempDir dir_{"nubo-log"};
    std::string path_ = dir_ / "NUBO.LOG";
};

TEST_F(LogFileTest, CreatesWithModeLessUmask) {
    mode_t mask = umask(027);
    LogFile log;
    ASSERT_TRUE(log.open(path_));
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(log.commit());  // nothing pending
    log.close();
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(content(), "");
}

TEST_F(LogFileTest, AppendsWithCrLf) {
    std::ofstream(path_, std::ios::binary) << "old report\r\n";
    LogFile log;
    ASSERT_TRUE(log.open(path_));
    log.append("\n one\n");
    log.append("two\n\n");
    EXPECT_EQ(content(), "old report\r\n");  // nothing reaches the file before commit
    ASSERT_TRUE(log.commit());
    EXPECT_EQ(content(), "old report\r\n\r\n one\r\ntwo\r\n\r\n");
    // CR already in the text is left alone; only line feeds gain one.
    log.append("three\r\nfour");
    log.close();
    EXPECT_EQ(content(), "old report\r\n\r\n one\r\ntwo\r\n\r\nthree\r\r\nfour");
}

TEST_F(LogFileTest, LargeReportWhole) {
    std::string text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        std::string line = " line " + std::to_string(i) + std::string(60, '.');
        text += line + "\n";
        expected += line + "\r\n";
    }
    LogFile log;
    ASSERT_TRUE(log.open(path_));
    log.append(text);
    ASSERT_TRUE(log.commit());
    EXPECT_EQ(content(), expected);
}

// A log rotated away between the open and the commit (as logrotate renames it, or a user
// removes it): the report goes to the file that has the log's name now, and the old one
// keeps what it had.
TEST_F(LogFileTest, RotatedAwayLogIsReopened) {
    const std::string rotated = path_ + ".1";
    struct Case {
        const char* name;
        bool keep_old;  // renamed to .1 (else removed)
        bool new_file;  // a new, empty log is created in its place (logrotate's `create`)
    } cases[] = {
        {"renamed, new log created", true, true},
        {"renamed, no new log", true, false},
        {"removed, new log created", false, true},
        {"removed, no new log", false, false},
    };
    for (const Case& c : cases) {
        std::ofstream(path_, std::ios::binary) << "older\r\n";
        LogFile log;
        ASSERT_TRUE(log.open(path_)) << c.name;
        if (c.keep_old)
            ASSERT_EQ(rename(path_.c_str(), rotated.c_str()), 0);
        else
            ASSERT_EQ(unlink(path_.c_str()), 0);
        if (c.new_file) std::ofstream(path_, std::ios::binary);
        log.append("report\n");
        ASSERT_TRUE(log.commit()) << c.name;
        EXPECT_EQ(content(), "report\r\n") << c.name;
        if (c.keep_old) {
            std::ifstream in(rotated, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older\r\n") << c.name;
        }
        // The next commit of the same run goes on in the new file.
        log.append("more\n");
        log.close();
        EXPECT_EQ(content(), "report\r\nmore\r\n") << c.name;
        std::remove(rotated.c_str());
        std::remove(path_.c_str());
    }
}

TEST_F(LogFileTest, OpenFailure) {
    LogFile log;
    EXPECT_FALSE(log.open(dir_ / "no/such/dir/NUBO.LOG"));
    EXPECT_FALSE(log.is_open());
    log.append("text\n");
    EXPECT_FALSE(log.commit());
}

TEST_F(LogFileTest, FifoLogNeedsAReader) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    LogFile log;
    EXPECT_FALSE(log.open(path_)) << "no reader: refused at once";
    int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(log.open(path_));
    log.append("report\n");
    EXPECT_TRUE(log.commit()) << "a FIFO cannot be synced; that is not a failure";
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 8);
    EXPECT_STREQ(got, "report\r\n");
    ::close(reader);
}

TEST(LogFileDevices, FullDeviceFailsNullDeviceSucceeds) {
    LogFile full;
    ASSERT_TRUE(full.open("/dev/full"));
    full.append("report\n");
    EXPECT_FALSE(full.commit());
    full.close();

    // /dev/null cannot be synced; that is not a failure.
    LogFile null;
    ASSERT_TRUE(null.open("/dev/null"));
    null.append("report\n");
    EXPECT_TRUE(null.commit());
}

// The log on the fake system, where writes can be cut short, other writers can append
// between them, the lock can be held by another process and fsync() can answer anything.
constexpr const char* kLog = "/log/NUBO.LOG";
const std::string kOlder = "older\r\n";

class LogOnFakeOs : public ::testing::Test {
  protected:
    LogOnFakeOs() : installed_(os_) {
        os_.dirs.insert("/log");
        os_.files[kLog] = kOlder;
    }

    fake::FakeOs os_;
    fake::Installed installed_;
};

// A report that could not be written whole is taken back off the log, unless a writer that
// does not take the lock appended after it began: cutting back would take that writer's
// bytes too.
TEST_F(LogOnFakeOs, TornReportCutBackUnlessAnotherWriterAppended) {
    const std::string report = "report one\r\nreport two\r\n";
    const std::string other = "other\r\n";  // from a writer that does not take the lock
    const size_t older = kOlder.size(), theirs = other.size();
    struct Case {
        const char* name;
        size_t limit;       // the size the file may grow to
        int error;          // what a write at the limit fails with
        size_t piece;       // the most one write takes
        bool other_writes;  // another writer appends once, after the first piece
        std::string after;  // the log after the failed commit
    } cases[] = {
        {"short write at the size limit", older + 10, EFBIG, SIZE_MAX, false, kOlder},
        {"disk full after three pieces", older + 20, ENOSPC, 8, false, kOlder},
        {"nothing went out", older, EFBIG, SIZE_MAX, false, kOlder},
        {"another writer appended after it", older + 10 + theirs, EFBIG, 10, true,
         kOlder + report.substr(0, 10) + other},
        {"another writer appended between its pieces", older + 8 + theirs + 8, EFBIG, 8, true,
         kOlder + report.substr(0, 8) + other + report.substr(8, 8)},
    };
    for (const Case& c : cases) {
        os_.files[kLog] = kOlder;
        os_.file_limit = c.limit;
        os_.limit_error = c.error;
        os_.write_piece = c.piece;
        bool appended = !c.other_writes;
        os_.on_file_write = [&](const std::string& path) {
            if (appended) return;
            appended = true;
            os_.files[path] += other;
        };
        LogFile log;
        ASSERT_TRUE(log.open(kLog)) << c.name;
        log.append("report one\nreport two\n");
        errno = 0;
        EXPECT_FALSE(log.commit()) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        EXPECT_EQ(os_.files[kLog], c.after) << c.name;
        EXPECT_TRUE(os_.locked.empty()) << c.name << ": the lock is let go";
        log.close();  // the failed report is not written again
        EXPECT_EQ(os_.files[kLog], c.after) << c.name;
    }
}

// A log that cannot be synced by its nature (a pipe, a device) is written all the same; a
// sync that fails otherwise fails the commit, and an interrupted one is tried again.
TEST_F(LogOnFakeOs, SyncAnswers) {
    struct Case {
        const char* name;
        std::deque<int> answers;  // fsync()'s errno in turn, 0 = synced
        bool ok;
        int error;  // errno after a failure
        long syncs;
    } cases[] = {
        {"synced", {}, true, 0, 1},
        {"a pipe or device: EINVAL", {EINVAL}, true, 0, 1},
        {"not supported", {EOPNOTSUPP}, true, 0, 1},
        {"interrupted, then synced", {EINTR, 0}, true, 0, 2},
        {"an I/O error", {EIO}, false, EIO, 1},
        {"interrupted, then out of room", {EINTR, ENOSPC}, false, ENOSPC, 2},
    };
    for (const Case& c : cases) {
        os_.files[kLog] = kOlder;
        os_.fsync_errors = c.answers;
        os_.calls.clear();
        LogFile log;
        ASSERT_TRUE(log.open(kLog)) << c.name;
        log.append("report\n");
        errno = 0;
        EXPECT_EQ(log.commit(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(errno, c.error) << c.name;
        }
        EXPECT_EQ(std::count(os_.calls.begin(), os_.calls.end(), "fsync"), c.syncs) << c.name;
        EXPECT_EQ(os_.files[kLog], kOlder + "report\r\n") << c.name << ": a whole report stays";
        EXPECT_TRUE(os_.locked.empty()) << c.name << ": the lock is let go";
    }
}

// The lock that another run holds is waited for in the common wait, a try every 10 ms;
// once the run is ending on a signal (its clean-up commits what is pending), only until the
// ending's time is up, and then the report is given up, not written without the lock.
TEST_F(LogOnFakeOs, WaitsForTheLock) {
    constexpr int kNever = -1;
    struct Case {
        const char* name;
        int refusals;  // tries refused before the other run lets go
        bool ending;   // the run is ending on a signal
        bool written;
        int64_t min_ns, max_ns;  // the time waited
    } cases[] = {
        {"free", 0, false, true, 0, 0},
        {"held for five tries", 5, false, true, 50'000'000, 60'000'000},
        {"let go in time while ending", 3, true, true, 30'000'000, 40'000'000},
        {"held, the run ending on a signal", kNever, true, false, 130'000'000, 150'000'000},
    };
    for (const Case& c : cases) {
        platform::reset_services();
        os_.files[kLog] = kOlder;
        os_.locked_elsewhere = {kLog};
        int tries = 0;
        os_.on_lock_file_flock = [&](const std::string& path) {
            if (tries++ == c.refusals) os_.locked_elsewhere.erase(path);
        };
        bool unlocked_write = false;
        os_.on_file_write = [&](const std::string& path) {
            if (!os_.locked.count(path)) unlocked_write = true;
        };
        if (c.ending) {
            platform::services().ending = true;
            platform::services().ending_by = os_.clock_ns + 150'000'000;
        }
        LogFile log;
        ASSERT_TRUE(log.open(kLog)) << c.name;
        log.append("report\n");
        int64_t t0 = os_.clock_ns;
        EXPECT_EQ(log.commit(), c.written) << c.name;
        int64_t waited = os_.clock_ns - t0;
        EXPECT_GE(waited, c.min_ns) << c.name;
        EXPECT_LE(waited, c.max_ns) << c.name;
        log.close();
        EXPECT_EQ(os_.files[kLog], c.written ? kOlder + "report\r\n" : kOlder) << c.name;
        EXPECT_FALSE(unlocked_write) << c.name;
        EXPECT_TRUE(os_.locked.empty()) << c.name << ": the lock is let go";
    }
}

// An exit signal that comes while the run waits for the log's lock gets in there: the
// program's handler runs (error_exit closes the log, as here) and the run ends with the
// signal's status, the report not written.
fake::FakeOs* g_signal_os = nullptr;
LogFile* g_signal_log = nullptr;

void close_log_on_signal(int signo) {
    g_signal_log->close();
    bool unchanged = g_signal_os->files[kLog] == kOlder;
    std::fprintf(stderr, "signal %d, log %s\n", signo, unchanged ? "unchanged" : "written");
}

TEST(LogLockDeathTest, ExitSignalWhileWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fake::FakeOs os;
            fake::Installed installed(os);
            os.dirs.insert("/log");
            os.files[kLog] = kOlder;
            os.locked_elsewhere = {kLog};
            os.lets_signals_in = true;
            int tries = 0;
            os.on_lock_file_flock = [&](const std::string&) {
                if (++tries == 3) ::kill(::getpid(), SIGTERM);
            };
            platform::block_exit_signals();
            LogFile log;
            g_signal_os = &os;
            g_signal_log = &log;
            SioOnSignal(close_log_on_signal);
            if (log.open(kLog)) {
                log.append("report\n");
                log.commit();
            }
            std::fprintf(stderr, "no signal\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "signal 15, log unchanged");
}

}  // namespace
