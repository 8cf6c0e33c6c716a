// SPDX-License-Identifier: MIT
// The inputs' byte sources: every byte once and in order, in blocks no larger than asked,
// the end said again and again, errors handed back as values, and which inputs can be
// read a second time.
#include "source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "whole_file.h"

namespace {

using nubolog::Block;
using nubolog::ByteSource;
using nubolog::FdSource;
using nubolog::open_source;
using nubolog::read_whole_file;
using nubolog::WholeFile;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// Every block until the end or an error; the error, if any, in `error`.
std::string drain(ByteSource& source, size_t most_per_block, int& error) {
    std::string all;
    for (;;) {
        Block b = source.next();
        EXPECT_LE(b.bytes.size(), most_per_block);
        if (b.error != 0 || b.end()) {
            error = b.error;
            // The end, or the failure, is said again on the next call.
            Block again = source.next();
            EXPECT_EQ(again.error, b.error);
            EXPECT_TRUE(again.bytes.empty());
            return all;
        }
        all.append(b.bytes);
    }
}

class Sources : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string write_file(const std::string& bytes) {
        std::string path = dir_ / "log";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        return path;
    }
    TempDir dir_{"nubo-source"};
};

TEST_F(Sources, FilesAndPipesGiveEveryByteInOrder) {
    struct Case {
        size_t size, block;
    };
    for (Case c : {Case{0, 4096}, Case{1, 4096}, Case{4096, 4096}, Case{4097, 4096},
                   Case{3 * FdSource::kBlock + 5, FdSource::kBlock}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in blocks of " + std::to_string(c.block));
        const std::string bytes = pattern(c.size);
        const std::string path = write_file(bytes);
        int error = -1;
        {
            int fd = ::open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            FdSource file(fd, true, true, c.block);
            EXPECT_TRUE(file.rereadable());
            EXPECT_EQ(drain(file, c.block, error), bytes);
            EXPECT_EQ(error, 0);
        }
        // A pipe, written in pieces of another size by another thread.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < bytes.size(); at += 1000) {
                size_t n = std::min<size_t>(1000, bytes.size() - at);
                ASSERT_EQ(::write(p[1], bytes.data() + at, n), static_cast<ssize_t>(n));
            }
            ::close(p[1]);
        });
        FdSource piped(p[0], true, false, c.block);
        EXPECT_FALSE(piped.rereadable());
        EXPECT_EQ(drain(piped, c.block, error), bytes);
        EXPECT_EQ(error, 0);
        writer.join();
    }
}

TEST_F(Sources, StandardInputIsReadFromWhereItStandsAndLeftOpen) {
    const std::string path = write_file("0123456789");
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    {
        nubolog::Opened in = open_source("-", fd);
        ASSERT_TRUE(in.source) << in.error;
        EXPECT_TRUE(in.source->rereadable());
        int error = -1;
        EXPECT_EQ(drain(*in.source, FdSource::kBlock, error), "456789");
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the descriptor stays open";
    ::close(fd);
}

TEST_F(Sources, FailuresAreValuesWithTheReason) {
    // A read that fails: a descriptor open for writing only.
    const std::string path = write_file("x");
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    FdSource unreadable(fd, true, true);
    int error = 0;
    EXPECT_EQ(drain(unreadable, FdSource::kBlock, error), "");
    EXPECT_EQ(error, EBADF);

    struct Case {
        std::string path;
        int stdin_fd;
        std::string error;
    };
    int closed = ::open("/dev/null", O_RDONLY);
    ::close(closed);
    for (const Case& c : {Case{dir_ / "missing", 0, "cannot open: No such file or directory"},
                          Case{dir_.path(), 0, "cannot read: Is a directory"},
                          Case{"-", closed, "cannot read: Bad file descriptor"}}) {
        SCOPED_TRACE(c.path);
        nubolog::Opened in = open_source(c.path, c.stdin_fd);
        EXPECT_FALSE(in.source);
        EXPECT_EQ(in.error, c.error);
    }
}

// A capture or a configuration file read whole: every byte up to the kind's limit, and
// each failure's own message.
TEST_F(Sources, WholeFilesUpToTheLimitAndEachFailureSaid) {
    const WholeFile capture = {8, "a capture", true, false};
    const WholeFile config = {8, "a configuration file", false, true};
    const std::string full = write_file("12345678");
    struct Case {
        std::string path;
        const WholeFile& kind;
        std::optional<std::string> text;
        std::string error;
    };
    const std::string missing = dir_ / "missing";
    for (const Case& c : {
             Case{full, capture, "12345678", ""},
             Case{full, config, "12345678", ""},
             Case{missing, capture, std::nullopt,
                  missing + ": cannot open: No such file or directory"},
             Case{dir_.path(), capture, std::nullopt,
                  dir_.path() + ": cannot read: Is a directory"},
             Case{dir_.path(), config, std::nullopt, dir_.path() + ": not a regular file"},
             // "-" is a file of that name where standard input is not meant.
             Case{"-", config, std::nullopt, "-: cannot open: No such file or directory"},
         }) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(read_whole_file(c.path, c.kind, error), c.text);
        EXPECT_EQ(error, c.error);
    }
    const std::string over = write_file("123456789");
    std::string error;
    EXPECT_EQ(read_whole_file(over, capture, error), std::nullopt);
    EXPECT_EQ(error, over + ": too large for a capture");
    EXPECT_EQ(read_whole_file(over, config, error), std::nullopt);
    EXPECT_EQ(error, over + ": too large for a configuration file");
}

}  // namespace
