// SPDX-License-Identifier: MIT
#include "platform/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
