// SPDX-License-Identifier: MIT
// Where the bytes of a log come from: a regular file, a pipe, a terminal, standard input.
//
// LogSet reads every input through a ByteSource, block by block, and knows nothing else of
// it. A new kind of input (a compressed log, say) is one more class implementing
// ByteSource, in a file of its own: it may take another source's blocks (the raw bytes of
// the file, an FdSource) and hand over blocks of its own, and open_source() is where it is
// chosen for an input.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nubolog {

// One block of an input, as ByteSource::next() hands it over.
struct Block {
    // The next bytes of the input, in order: a view into the source's own buffer, valid
    // until the next call of next(). Empty only at the end of the input (then
    // every later call says the same) or with an error.
    std::string_view bytes;
    // The errno of a read that failed, 0 otherwise. The input goes no further: the caller
    // says so and stops.
    int error = 0;

    bool end() const { return bytes.empty() && error == 0; }
};

class ByteSource {
  public:
    virtual ~ByteSource() = default;

    // The next block; see Block. Nothing is thrown: errors are values.
    virtual Block next() = 0;
    // Whether the input can be opened and read again from its start for another pass (a
    // regular file can). A pipe or a terminal cannot: a command that reads its logs twice
    // has LogSet copy such an input aside on the first pass and read the copy after.
    virtual bool rereadable() const = 0;
};

// The bytes of an open descriptor from where it stands, read in blocks of `block` bytes.
// `regular`: it is a regular file (rereadable). `own`: closed with the source.
class FdSource final : public ByteSource {
  public:
    static constexpr size_t kBlock = 1 << 20;

    FdSource(int fd, bool own, bool regular, size_t block = kBlock);
    ~FdSource() override;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    Block next() override;
    bool rereadable() const override { return regular_; }

  private:
    int fd_;
    bool own_;
    bool regular_;
    int error_ = 0;     // a read failed: every later call says so
    bool end_ = false;  // the end was met
    std::vector<char> buffer_;
};

// An input opened for reading: its source, or the message that says why there is none
// ("cannot open: No such file or directory", "cannot read: Is a directory").
struct Opened {
    std::unique_ptr<ByteSource> source;
    std::string error;
};

// The log at `path` for one pass, from its start; "-" is the descriptor `stdin_fd` from
// where it stands, left open when the source goes. The place that chooses the source for
// an input: a new kind of input is recognised here.
Opened open_source(const std::string& path, int stdin_fd);

}  // namespace nubolog
