// SPDX-License-Identifier: MIT
#include "platform/dos_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using platform::DosTextReader;
using platform::LogFile;

// Checks DOS-style text reading and log writing against real streams, files, pipes and devices.
// Reader cases pass through pieces_of, which opens a memory stream over a writable copy of the
// bytes and collects pieces until the reader reports the end; the copy has to outlive the stream.
// Log cases open a log, append text, commit or close it, and mostly compare the raw bytes that
// arrived. The file-based ones share a fixture that gives a test its own temporary directory and
// removes it afterwards.
std::vector<std::string> pieces_of(const std::string& bytes) {
    std::vector<std::string> pieces;
    std::string storage = bytes;
    std::FILE* f = fmemopen(storage.data(), storage.size(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return pieces;
    DosTextReader reader(f);
    std::string piece;
    while (reader.read_piece(piece)) pieces.push_back(piece);
    // The end is for good: asking again still gives nothing.
    EXPECT_FALSE(reader.read_piece(piece));
    // A read at the end also empties the string, so a caller cannot mistake the previous piece for
    // new text.
    EXPECT_EQ(piece, "");
    std::fclose(f);
    return pieces;
}

TEST(DosTextReader, Pieces) {
    using Pieces = std::vector<std::string>;
    const std::string x79(79, 'x');
    const std::string x80(80, 'x');
    std::string with_crs;
    // This makes 158 bytes but only 79 characters that count, so the line must still come out as
    // one piece together with its newline.
    for (int i = 0; i < 79; ++i) with_crs += "x\r";
    struct Case {
        const char* name;
        std::string bytes;
        Pieces pieces;
    };
    // A piece holds at most 80 bytes, its newline included: 79 characters and the newline fit
    // together, while after 80 characters the newline becomes a piece of its own. The literals are
    // split after \x1A because a hex escape takes in every hex digit that follows, and b, c and a
    // are hex digits. The zero-byte strings need an explicit length, or they would end at the
    // zero.
    const Case cases[] = {
        {"empty", "", {}},
        {"last line without newline", "a\nbc", {"a\n", "bc"}},
        {"CR LF", "a\r\nb\r\n", {"a\n", "b\n"}},
        {"every CR dropped", "\ra\rb\r\r\n\r", {"ab\n"}},
        {"empty lines", "\n\r\n\n", {"\n", "\n", "\n"}},
        {"79 and newline", x79 + "\n", {x79 + "\n"}},
        {"80 and newline", x80 + "\nz\n", {x80, "\n", "z\n"}},
        {"81 characters", x80 + "y", {x80, "y"}},
        {"200 characters",
         std::string(200, 'w'),
         {std::string(80, 'w'), std::string(80, 'w'), std::string(40, 'w')}},
        {"CRs not counted", with_crs + "\r\n", {x79 + "\n"}},
        {"Ctrl-Z after a line",
         "a\r\n\x1A"
         "b\r\n",
         {"a\n"}},
        {"Ctrl-Z mid-line",
         "ab\x1A"
         "cd\n",
         {"ab"}},
        {"Ctrl-Z first",
         "\x1A"
         "abc\n",
         {}},
        {"zero byte kept", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
    };
    for (const Case& c : cases) EXPECT_EQ(pieces_of(c.bytes), c.pieces) << c.name;
}

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array rather
        // than a pointer to a literal.
        char dir_template[] = "/tmp/nubo-log-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir_ = dir_template;
        path_ = dir_ + "/NUBO.LOG";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        // rmdir removes only an empty directory, so a test that makes files other than the log
        // must delete them itself.
        rmdir(dir_.c_str());
    }

    // Reads in binary, so carriage returns stay visible. A missing file also gives an empty
    // string, so an empty result alone does not prove that the log exists.
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string dir_;
    std::string path_;
};

TEST_F(LogFileTest, CreatesWithModeLessUmask) {
    // The umask belongs to the whole process, so the old value is kept and put back once the log
    // has been created.
    mode_t mask = umask(027);
    LogFile log;
    ASSERT_TRUE(log.open(path_));
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Masking with 0777 drops the file type bits. A creation mode of 0666 less the umask 027
    // leaves 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(log.commit());  // nothing pending
    log.close();
    EXPECT_FALSE(log.is_open());
    EXPECT_EQ(content(), "");
}

TEST_F(LogFileTest, AppendsWithCrLf) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the log opens it.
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
    // No commit comes before this, so close itself must write the pending text. The last line has
    // no newline and gains none.
    log.close();
    EXPECT_EQ(content(), "old report\r\n\r\n one\r\ntwo\r\n\r\nthree\r\r\nfour");
}

TEST_F(LogFileTest, LargeReportWhole) {
    std::string text;
    std::string expected;
    // The numbered lines make a lost, repeated or misplaced block show up in the comparison. With
    // the added carriage returns the file comes to 358,890 bytes, so commit has to deliver far
    // more than a typical stream buffer holds.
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
        // A new log object for each case, so no descriptor or pending text carries over from the
        // case before.
        LogFile log;
        ASSERT_TRUE(log.open(path_)) << c.name;
        if (c.keep_old)
            ASSERT_EQ(rename(path_.c_str(), rotated.c_str()), 0);
        else
            ASSERT_EQ(unlink(path_.c_str()), 0);
        // Creates an empty file and closes it at once. The log's open descriptor still refers to
        // the old file, so the name and the descriptor now lead to different files.
        if (c.new_file) std::ofstream(path_, std::ios::binary);
        log.append("report\n");
        ASSERT_TRUE(log.commit()) << c.name;
        // The content is read by name, so a report written through the old descriptor would be
        // missing here. Where no new log was made, commit has to create one.
        EXPECT_EQ(content(), "report\r\n") << c.name;
        if (c.keep_old) {
            std::ifstream in(rotated, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older\r\n") << c.name;
        }
        // The next commit of the same run goes on in the new file.
        log.append("more\n");
        log.close();
        EXPECT_EQ(content(), "report\r\nmore\r\n") << c.name;
        // In the removed cases this file does not exist and the call just fails; in the renamed
        // ones it clears the way for the next case and for the directory's removal.
        std::remove(rotated.c_str());
        std::remove(path_.c_str());
    }
}

TEST_F(LogFileTest, OpenFailure) {
    LogFile log;
    EXPECT_FALSE(log.open(dir_ + "/no/such/dir/NUBO.LOG"));
    EXPECT_FALSE(log.is_open());
    // Appending to a log that never opened must be harmless; the loss is reported by the commit
    // that follows.
    log.append("text\n");
    EXPECT_FALSE(log.commit());
}

TEST_F(LogFileTest, TextFilesMustBeRegularAndReadWhole) {
    // The long line spans many pieces: 62 of 80 characters, then 40 with the newline, then the
    // last word. Joined again they must equal the text without its carriage return and Ctrl-Z.
    std::string text = std::string(5000, 'a') + "\r\nlast\x1a";
    std::ofstream(path_, std::ios::binary) << text;
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {path_, true},
        {link, true},  // a symlink to a regular file
        {dir_, false},
        {fifo, false},  // no writer: refused at once, not waited for
        {"/dev/zero", false},
        {"/proc/self/mem", false},  // a regular file whose read fails
        {dir_ + "/missing", false},
    };
    for (const Case& c : cases) {
        // A plain blocking open of the FIFO for reading would wait for a writer and hang the test
        // here.
        std::FILE* f = platform::open_text_file(c.path.c_str());
        EXPECT_EQ(f != nullptr, c.opens) << c.path;
        if (!f) continue;
        DosTextReader reader(f);
        std::string piece, all;
        while (reader.read_piece(piece)) all += piece;
        EXPECT_EQ(all, std::string(5000, 'a') + "\nlast") << c.path;
        std::fclose(f);
    }
    // The link and the FIFO must go before TearDown, which can remove the directory only when it
    // is empty.
    std::remove(link.c_str());
    std::remove(fifo.c_str());
}

TEST_F(LogFileTest, FifoLogNeedsAReader) {
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    LogFile log;
    EXPECT_FALSE(log.open(path_)) << "no reader: refused at once";
    // O_NONBLOCK lets the read end open while there is no writer yet. The descriptor then stays
    // open, so that the second attempt to open the log finds a reader.
    int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(log.open(path_));
    log.append("report\n");
    EXPECT_TRUE(log.commit()) << "a FIFO cannot be synced; that is not a failure";
    // The report takes 8 bytes, 6 letters plus CR and LF, so the zeroed array still ends in a
    // terminator for the string comparison.
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 8);
    EXPECT_STREQ(got, "report\r\n");
    ::close(reader);
}

// /dev/full accepts an open but fails writes for lack of space, so the error can only surface at
// the commit.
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
