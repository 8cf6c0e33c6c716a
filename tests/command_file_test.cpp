// SPDX-License-Identifier: MIT
#include "command_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/text_file.h"
#include "state.h"
#include "temp_dir.h"

namespace {

using nubo::scan_command_piece;

// The scan looks for a tag anywhere in the piece, but the command it stores is the piece's third
// blank-separated word. So "Note [Link diag] AT&V1" yields "diag]", and a piece holding both tags
// gives ATX to both outputs.
TEST(CommandPiece, Table) {
    const std::string long_command(60, 'Q');
    struct Case {
        const char* name;
        std::string piece;
        std::string diag;  // after the scan, both starting as "OLD-D" / "OLD-V"
        std::string vf;
    };
    // The zero-byte row passes the length 30 explicitly, because a string built from the bare
    // literal would stop at the zero and lose the second tag.
    const Case cases[] = {
        {"link tag at start", "[Link diag] AT&V1\n", "AT&V1", "OLD-V"},
        {"fast tag at start", "[Fast diag] AT&V2\n", "OLD-D", "AT&V2"},
        {"tab after tag", "[Link diag]\tATI6\n", "ATI6", "OLD-V"},
        {"more blanks and words", "[Fast diag] \t  ATI11   rest of line\n", "OLD-D", "ATI11"},
        {"vertical tab separates", "[Link diag] \vATZ\n", "ATZ", "OLD-V"},
        {"high byte is no separator", "[Link diag] AT\xA0Z\n", "AT\xA0Z", "OLD-V"},
        {"tag at end of line", "[Link diag]\n", "OLD-D", "OLD-V"},
        {"tag at end of piece", "[Link diag]", "OLD-D", "OLD-V"},
        {"lower case", "[link diag] AT&V1\n", "OLD-D", "OLD-V"},
        {"no blank inside tag", "[Link  diag] AT&V1\n", "OLD-D", "OLD-V"},
        {"tag mid-line", "Note [Link diag] AT&V1\n", "diag]", "OLD-V"},
        {"fewer than three words", "[Link diag] \n", "OLD-D", "OLD-V"},
        {"both tags", "[Link diag] ATX [Fast diag] ATY\n", "ATX", "ATX"},
        {"long command whole", "[Link diag] " + long_command + "\n", long_command, "OLD-V"},
        {"zero byte ends the line", std::string("[Link diag] ATZ\0[Fast diag] X\n", 30), "ATZ",
         "OLD-V"},
        {"untagged", "AT&V1 AT&V2 AT&V3\n", "OLD-D", "OLD-V"},
    };
    for (const Case& c : cases) {
        std::string diag = "OLD-D";
        std::string vf = "OLD-V";
        // An output whose tag is missing, or whose piece has fewer than three words, must keep its
        // old value, which the OLD- markers make visible.
        scan_command_piece(c.piece, diag, vf);
        EXPECT_EQ(diag, c.diag) << c.name;
        EXPECT_EQ(vf, c.vf) << c.name;
    }
}

struct Commands {
    std::string diag;
    std::string vf;
};

Commands scan_file(const std::string& bytes) {
    Commands commands;
    // fmemopen reads straight from the string's own buffer, so bytes has to outlive the stream.
    // The cast only satisfies the signature, as mode "rb" never writes.
    std::FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return commands;
    platform::DosTextReader reader(f);
    std::string piece;
    while (reader.read_piece(piece)) scan_command_piece(piece, commands.diag, commands.vf);
    std::fclose(f);
    return commands;
}

TEST(CommandFile, ReadThroughDosText) {
    const std::string lf = "Commands\n\n[Link diag] AT&V1\n[Fast diag] AT&V2\n";
    const std::string crlf = "Commands\r\n\r\n[Link diag] AT&V1\r\n[Fast diag] AT&V2\r\n";
    for (const std::string& bytes : {lf, crlf}) {
        Commands c = scan_file(bytes);
        EXPECT_EQ(c.diag, "AT&V1");
        EXPECT_EQ(c.vf, "AT&V2");
    }

    // Carriage returns are gone before the tags are looked for.
    EXPECT_EQ(scan_file("[Link diag]\r AT&V1\r\n").diag, "AT&V1");
    // Here the line ends right after the tag, leaving two words, and the command on the next line
    // has no tag of its own.
    EXPECT_EQ(scan_file("[Link diag]\r\nAT&V1\r\n").diag, "");

    // A later line with the same tag replaces the earlier command.
    EXPECT_EQ(scan_file("[Link diag] ATA\n[Link diag] ATB\n").diag, "ATB");

    // The 0x1A byte ends the text, so neither tag behind it is scanned.
    Commands stopped = scan_file("[Link diag] ATA\r\n\x1A[Link diag] ATB\r\n[Fast diag] ATF\r\n");
    EXPECT_EQ(stopped.diag, "ATA");
    EXPECT_EQ(stopped.vf, "");
}

// With 75 filler characters, "[Link" fills positions 76 to 80 and " diag] SPLIT" opens the next
// piece.
TEST(CommandFile, LongLinesComeInPiecesOf80) {
    // The tag right after 80 characters starts a piece of its own and counts.
    EXPECT_EQ(scan_file(std::string(80, '=') + "[Link diag] LATE\n").diag, "LATE");
    // A tag that the piece boundary cuts in two is not seen in either piece.
    EXPECT_EQ(scan_file(std::string(75, '=') + "[Link diag] SPLIT\n").diag, "");
}

// Runs each test inside a fresh temporary directory, since the command file is opened by a
// relative name. The working directory and the nubo globals belong to the whole process, so both
// are reset around each test.
class CommandFileInDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace("nubo-cmd");
        ASSERT_FALSE(dir_->path().empty());
        // With a null buffer getcwd allocates the result, which is why it is freed after the copy.
        char* here = getcwd(nullptr, 0);
        ASSERT_NE(here, nullptr);
        old_cwd_ = here;
        std::free(here);
        ASSERT_EQ(chdir(dir_->path().c_str()), 0);
        nubo::diag_cmd.clear();
        nubo::vf_cmd.clear();
    }
    void TearDown() override {
        // Leave the directory before dir_.reset() removes it.
        EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
        dir_.reset();
        nubo::diag_cmd.clear();
        nubo::vf_cmd.clear();
    }

    // In static storage: the child of a death test runs SetUp again and ends through
    // exit() before TearDown, and exit() still removes a static's directory.
    static inline std::optional<TempDir> dir_;
    std::string old_cwd_;
};

TEST_F(CommandFileInDirectory, ReadsBothCommandsAndCloses) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read. Binary mode keeps the bytes exactly as written.
    std::ofstream("NUBO.CMD", std::ios::binary)
        << "; commands\r\n[Link diag] AT&V1\r\n[Fast diag]\tAT&V2\r\n\x1A";
    nubo::read_command_file();
    EXPECT_EQ(nubo::diag_cmd, "AT&V1");
    EXPECT_EQ(nubo::vf_cmd, "AT&V2");
    EXPECT_EQ(nubo::cmdfile, nullptr);
}

TEST_F(CommandFileInDirectory, MissingFileIsStatus2) {
    // This style runs the test program afresh for the child, which therefore goes through SetUp
    // and gets its own directory without NUBO.CMD.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(nubo::read_command_file(), ::testing::ExitedWithCode(2), "");
}

}  // namespace
