// SPDX-License-Identifier: MIT
#include "platform/text_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using platform::DosTextReader;

// `storage` is a writable copy that must outlive the stream, because fmemopen() reads from it in
// place.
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
    // The failed read also empties `piece`, so no old text is left in it.
    EXPECT_EQ(piece, "");
    std::fclose(f);
    return pieces;
}

TEST(DosTextReader, Pieces) {
    using Pieces = std::vector<std::string>;
    const std::string x79(79, 'x');
    const std::string x80(80, 'x');
    std::string with_crs;
    for (int i = 0; i < 79; ++i) with_crs += "x\r";
    struct Case {
        const char* name;
        std::string bytes;
        Pieces pieces;
    };
    // A piece ends after a newline or at 80 characters, the newline counted: 79 and a newline fit
    // in one piece, while 80 leave the newline to a piece of its own. Dropped CRs do not count,
    // and Ctrl-Z (0x1A) ends the text. The literals are split after \x1A because a following a, b
    // or c would be read as part of the hex escape.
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

TEST(TextFile, MustBeRegularAndReadWhole) {
    TempDir dir("nubo-text");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir / "NUBO.CFG";
    std::string text = std::string(5000, 'a') + "\r\nlast\x1a";
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is opened below.
    std::ofstream(path, std::ios::binary) << text;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string link = dir / "link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        bool opens;
    } cases[] = {
        {path, true},
        {link, true},  // a symlink to a regular file
        {dir.path(), false},
        {fifo, false},  // no writer: refused at once, not waited for
        {"/dev/zero", false},
        {"/proc/self/mem", false},  // a regular file whose read fails
        {dir / "missing", false},
    };
    for (const Case& c : cases) {
        // The file type alone does not decide: /proc/self/mem is refused because it cannot be
        // read. Finding that out must not cost any bytes, as the reader below has to start at the
        // first one.
        std::FILE* f = platform::open_text_file(c.path.c_str());
        EXPECT_EQ(f != nullptr, c.opens) << c.path;
        if (!f) continue;
        DosTextReader reader(f);
        std::string piece, all;
        while (reader.read_piece(piece)) all += piece;
        // The 5000 characters come as 62 pieces of 80 and one of 40 with the newline. Joined, they
        // lack just the CR and the Ctrl-Z.
        EXPECT_EQ(all, std::string(5000, 'a') + "\nlast") << c.path;
        std::fclose(f);
    }
}

}  // namespace
