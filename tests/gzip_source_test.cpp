// SPDX-License-Identifier: MIT
// A gzip-compressed input read through its byte source: told by its first two bytes in
// blocks of any size, every member inflated in order, and a damaged or cut-off stream a
// read error after what came before it.
#include "gzip_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using nubolog::Block;
using nubolog::ByteSource;
using nubolog::gunzip_if_compressed;

// Hands over `bytes` in blocks of `size` (the first one `first` long), then the end or
// `error`.
class Chunks final : public ByteSource {
  public:
    Chunks(std::string bytes, size_t first, size_t size, int error = 0)
        : bytes_(std::move(bytes)), first_(first), size_(size), error_(error) {}
    Block next() override {
        if (at_ >= bytes_.size()) return Block{{}, error_};
        size_t n = std::min(at_ == 0 ? first_ : size_, bytes_.size() - at_);
        Block b{std::string_view(bytes_).substr(at_, n), 0};
        at_ += n;
        return b;
    }
    bool rereadable() const override { return true; }

  private:
    std::string bytes_;
    size_t first_, size_, at_ = 0;
    int error_;
};

std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string log_text(size_t reports) {
    std::string s;
    for (size_t i = 0; i < reports; ++i)
        s += "\r\n report " + std::to_string(i) + std::string(60 + i % 13, ' ') + "\r\n";
    return s;
}

TEST(GzipSource, ReadAsItLies) {
    const std::string a = log_text(40000), b = log_text(7);
    const std::string gz = gzip(a);
    // Its last few compressed bytes stand for megabytes: they come out after the input has
    // ended.
    const std::string blanks = a + std::string(5 << 20, ' ');
    std::string damaged = gz;
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;  // what comes out before the end or the error
        int error;         // 0: the end
        // Only a part of `text` comes out before the error (for a damaged stream, whatever
        // came before the damage was found: the check sum is at the end).
        bool prefix = false;
        bool damaged = false;
    } cases[] = {
        {"plain text", a, a, 0},
        {"plain text starting with the magic's first byte", "\x1f" + a, "\x1f" + a, 0},
        {"a lone first byte", "\x1f", "\x1f", 0},
        {"empty", "", "", 0},
        {"one member", gz, a, 0},
        {"two members", gz + gzip(b), a + b, 0},
        {"a long run at the end", gzip(blanks), blanks, 0},
        {"an empty member between", gzip(b) + gzip("") + gzip(b), b + b, 0},
        {"trailing zeros after the last member", gz + std::string(100, '\0'), a, 0},
        {"cut off", gz.substr(0, gz.size() / 2), a, EBADMSG, true},
        {"cut off in the trailer", gz.substr(0, gz.size() - 3), a, EBADMSG, true},
        {"damaged", damaged, a, EBADMSG, true, true},
    };
    for (const Case& c : cases) {
        for (size_t first : {size_t(1), size_t(2), size_t(7), size_t(1) << 20}) {
            for (size_t size : {size_t(1), size_t(4093), size_t(1) << 20}) {
                if (size == 1 && c.bytes.size() > 100000) continue;  // slow and no different
                auto source = gunzip_if_compressed(std::make_unique<Chunks>(c.bytes, first, size));
                EXPECT_TRUE(source->rereadable());
                std::string out;
                int error = 0;
                for (;;) {
                    Block block = source->next();
                    if (block.error != 0 || block.end()) {
                        error = block.error;
                        break;
                    }
                    ASSERT_LE(block.bytes.size(), size_t(1) << 20);
                    out.append(block.bytes);
                }
                std::string where = std::string(c.name) + ", blocks of " + std::to_string(first) +
                                    " then " + std::to_string(size);
                EXPECT_EQ(error, c.error) << where;
                // (Compared as a truth value: a diff of megabytes would take long.)
                if (c.damaged)
                    EXPECT_LT(out.size(), c.text.size()) << where;
                else if (c.prefix)
                    EXPECT_TRUE(out.size() <= c.text.size() && out == c.text.substr(0, out.size()))
                        << where << ": " << out.size() << " bytes";
                else
                    EXPECT_TRUE(out == c.text) << where << ": " << out.size() << " bytes";
                // The end or the error is said again.
                Block again = source->next();
                EXPECT_TRUE(again.bytes.empty()) << where;
                EXPECT_EQ(again.error, c.error) << where;
            }
        }
    }
}

// A read that fails in the compressed bytes is handed back as it is.
TEST(GzipSource, ReadErrorOfTheFile) {
    const std::string gz = gzip(log_text(1000));
    auto source = gunzip_if_compressed(std::make_unique<Chunks>(gz.substr(0, 200), 100, 50, EIO));
    int error = 0;
    for (int k = 0; k < 100 && error == 0; ++k) error = source->next().error;
    EXPECT_EQ(error, EIO);
}

}  // namespace
