// SPDX-License-Identifier: MIT
#include "compressed_source.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nubolog {

namespace {

constexpr size_t kOutput = 1 << 20;

// The magic numbers that the formats begin with.
constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
constexpr std::string_view kXzMagic(
    "\xfd"
    "7zXZ\0",
    6);
constexpr std::string_view kZstdMagic("\x28\xb5\x2f\xfd", 4);
constexpr size_t kLongestMagic = 6;

bool starts_with(std::string_view bytes, std::string_view magic) {
    return bytes.substr(0, magic.size()) == magic;
}

bool gzip_magic(std::string_view bytes) {
    return starts_with(bytes, kGzipMagic);
}

// The first bytes of a source, read to tell what it holds, and then the rest of it.
class Peeked {
  public:
    explicit Peeked(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)) {
        // A pipe may bring fewer bytes than a magic number in its first block.
        first_ = raw_->next();
        while (first_.error == 0 && !first_.end() &&
               head_.size() + first_.bytes.size() < kLongestMagic) {
            head_.append(first_.bytes);
            first_ = raw_->next();
        }
    }
    // The first bytes, as far as they were read (as many as the longest magic number unless
    // the input is shorter).
    std::string start() const { return head_ + std::string(first_.bytes.substr(0, kLongestMagic)); }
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

// The input block by block: the next one when the last is used up, and whether the input
// has ended.
struct Feed {
    const char* at = nullptr;
    size_t left = 0;
    bool ended = false;
    // False with `error` set when the input failed.
    bool refill(Peeked& in, int& error) {
        if (left > 0 || ended) return true;
        Block b = in.next();
        if (b.error != 0) {
            error = b.error;
            return false;
        }
        ended = b.end();
        at = b.bytes.data();
        left = b.bytes.size();
        return true;
    }
};

// xz streams one after the other, with the padding the format allows between them; a
// damaged or cut-off stream is a read error (EBADMSG).
class XzSource final : public ByteSource {
  public:
    explicit XzSource(Peeked in) : in_(std::move(in)), output_(kOutput) {
        ok_ = lzma_stream_decoder(&z_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
        if (!ok_) error_ = ENOMEM;
    }
    ~XzSource() override {
        if (ok_) lzma_end(&z_);
    }
    XzSource(const XzSource&) = delete;
    XzSource& operator=(const XzSource&) = delete;

    Block next() override {
        if (error_ != 0 || end_) return Block{{}, error_};
        for (;;) {
            if (!feed_.refill(in_, error_)) return Block{{}, error_};
            z_.next_in = reinterpret_cast<const uint8_t*>(feed_.at);
            z_.avail_in = feed_.left;
            z_.next_out = reinterpret_cast<uint8_t*>(output_.data());
            z_.avail_out = output_.size();
            lzma_ret r = lzma_code(&z_, feed_.ended ? LZMA_FINISH : LZMA_RUN);
            feed_.at = reinterpret_cast<const char*>(z_.next_in);
            feed_.left = z_.avail_in;
            size_t made = output_.size() - z_.avail_out;
            if (r == LZMA_STREAM_END) end_ = true;
            if (made > 0) return Block{std::string_view(output_.data(), made), 0};
            if (end_) return Block{};
            if (r == LZMA_MEM_ERROR) return Block{{}, error_ = ENOMEM};
            // LZMA_BUF_ERROR after the end of the input: cut off.
            if (r != LZMA_OK) return Block{{}, error_ = EBADMSG};
        }
    }
    bool rereadable() const override { return in_.rereadable(); }

  private:
    Peeked in_;
    lzma_stream z_ = LZMA_STREAM_INIT;
    Feed feed_;
    bool ok_ = false;
    int error_ = 0;
    bool end_ = false;
    std::vector<char> output_;
};

// zstd frames one after the other; a damaged or cut-off frame is a read error (EBADMSG).
class ZstdSource final : public ByteSource {
  public:
    explicit ZstdSource(Peeked in)
        : in_(std::move(in)), z_(ZSTD_createDStream()), output_(kOutput) {
        if (!z_) error_ = ENOMEM;
    }
    ~ZstdSource() override { ZSTD_freeDStream(z_); }
    ZstdSource(const ZstdSource&) = delete;
    ZstdSource& operator=(const ZstdSource&) = delete;

    Block next() override {
        if (error_ != 0 || end_) return Block{{}, error_};
        for (;;) {
            if (!feed_.refill(in_, error_)) return Block{{}, error_};
            if (feed_.ended && feed_.left == 0 && !output_waits_) {
                // Whole when the last frame was finished.
                if (in_frame_) return Block{{}, error_ = EBADMSG};
                end_ = true;
                return Block{};
            }
            ZSTD_inBuffer input{feed_.at, feed_.left, 0};
            ZSTD_outBuffer output{output_.data(), output_.size(), 0};
            size_t r = ZSTD_decompressStream(z_, &output, &input);
            if (ZSTD_isError(r)) return Block{{}, error_ = EBADMSG};
            feed_.at += input.pos;
            feed_.left -= input.pos;
            in_frame_ = r != 0;
            output_waits_ = output.pos == output.size;
            if (output.pos > 0) return Block{std::string_view(output_.data(), output.pos), 0};
        }
    }
    bool rereadable() const override { return in_.rereadable(); }

  private:
    Peeked in_;
    ZSTD_DStream* z_;
    Feed feed_;
    int error_ = 0;
    bool end_ = false;
    bool in_frame_ = false;
    bool output_waits_ = false;
    std::vector<char> output_;
};

}  // namespace

std::unique_ptr<ByteSource> uncompressed(std::unique_ptr<ByteSource> raw) {
    Peeked in(std::move(raw));
    const std::string start = in.start();
    if (starts_with(start, kGzipMagic)) return std::make_unique<GzipSource>(std::move(in));
    if (starts_with(start, kXzMagic)) return std::make_unique<XzSource>(std::move(in));
    if (starts_with(start, kZstdMagic)) return std::make_unique<ZstdSource>(std::move(in));
    return std::make_unique<PlainSource>(std::move(in));
}

}  // namespace nubolog
