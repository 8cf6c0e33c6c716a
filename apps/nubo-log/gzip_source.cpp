// SPDX-License-Identifier: MIT
#include "gzip_source.h"

#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nubolog {

namespace {

constexpr size_t kOutput = 1 << 20;

bool gzip_magic(std::string_view bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
           static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// The first bytes of a source, read to tell what it holds, and then the rest of it.
class Peeked {
  public:
    explicit Peeked(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)) {
        // A pipe may bring fewer bytes than the magic number in its first block.
        first_ = raw_->next();
        while (first_.error == 0 && !first_.end() && head_.size() + first_.bytes.size() < 2) {
            head_.append(first_.bytes);
            first_ = raw_->next();
        }
    }
    // The first bytes, as far as they were read (at least two unless the input is shorter).
    std::string start() const { return head_ + std::string(first_.bytes.substr(0, 2)); }
    Block next() {
        if (!head_.empty() && !head_given_) {
            head_given_ = true;
            return Block{head_, 0};
        }
        if (!first_given_) {
            first_given_ = true;
            if (first_.error != 0 || !first_.end()) return first_;
        }
        return raw_->next();
    }
    bool rereadable() const { return raw_->rereadable(); }

  private:
    std::unique_ptr<ByteSource> raw_;
    std::string head_;
    Block first_;
    bool head_given_ = false, first_given_ = false;
};

// The input as it is, its first block given again.
class PlainSource final : public ByteSource {
  public:
    explicit PlainSource(Peeked in) : in_(std::move(in)) {}
    Block next() override { return in_.next(); }
    bool rereadable() const override { return in_.rereadable(); }

  private:
    Peeked in_;
};

// gzip members one after the other (gzip and logrotate write one, `cat a.gz b.gz` two).
// Bytes after the last member that begin no other member are left alone, as gzip does. A
// damaged or cut-off stream is a read error (EBADMSG) after the bytes inflated before it.
class GzipSource final : public ByteSource {
  public:
    explicit GzipSource(Peeked in) : in_(std::move(in)), output_(kOutput) {
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
        if (!ok_) error_ = ENOMEM;
    }
    ~GzipSource() override {
        if (ok_) inflateEnd(&z_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    Block next() override;
    bool rereadable() const override { return in_.rereadable(); }

  private:
    Peeked in_;
    z_stream z_{};
    bool ok_ = false;
    int error_ = 0;
    bool end_ = false;
    bool input_end_ = false;
    bool between_members_ = false;
    bool output_waits_ = false;  // the last inflate filled the output: it may have more
    std::vector<char> output_;
};

Block GzipSource::next() {
    if (error_ != 0 || end_) return Block{{}, error_};
    for (;;) {
        if (z_.avail_in == 0 && !input_end_) {
            Block b = in_.next();
            if (b.error != 0) return Block{{}, error_ = b.error};
            if (b.end()) {
                input_end_ = true;
            } else {
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.bytes.data()));
                z_.avail_in = static_cast<uInt>(b.bytes.size());
            }
        }
        if (between_members_) {
            if (z_.avail_in == 0 && input_end_) break;
            if (z_.avail_in == 0) continue;
            // Another member follows only when its magic number does (a lone first byte
            // of it at the end of a block is taken as one).
            std::string_view rest(reinterpret_cast<const char*>(z_.next_in), z_.avail_in);
            if (!(gzip_magic(rest) || (rest.size() == 1 && rest[0] == '\x1f'))) break;
            inflateReset(&z_);
            between_members_ = false;
        }
        // Cut off: the input has ended inside a member, and the last inflate left no output
        // waiting for room.
        if (z_.avail_in == 0 && input_end_ && !output_waits_) return Block{{}, error_ = EBADMSG};
        z_.next_out = reinterpret_cast<Bytef*>(output_.data());
        z_.avail_out = static_cast<uInt>(output_.size());
        int r = inflate(&z_, Z_NO_FLUSH);
        output_waits_ = z_.avail_out == 0;
        if (r == Z_STREAM_END) {
            between_members_ = true;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            return Block{{}, error_ = r == Z_MEM_ERROR ? ENOMEM : EBADMSG};
        }
        size_t made = output_.size() - z_.avail_out;
        if (made > 0) return Block{std::string_view(output_.data(), made), 0};
    }
    end_ = true;
    return Block{};
}

}  // namespace

std::unique_ptr<ByteSource> gunzip_if_compressed(std::unique_ptr<ByteSource> raw) {
    Peeked in(std::move(raw));
    if (gzip_magic(in.start())) return std::make_unique<GzipSource>(std::move(in));
    return std::make_unique<PlainSource>(std::move(in));
}

}  // namespace nubolog
