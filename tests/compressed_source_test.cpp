// SPDX-License-Identifier: MIT
// A compressed input read through its byte source: gzip, xz and zstd told by their first
// bytes in blocks of any size, every member or stream in order, and a damaged or cut-off
// one a read error after what came before it.
#include "compressed_source.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using nubolog::Block;
using nubolog::ByteSource;
using nubolog::uncompressed;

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

std::string xz(const std::string& text) {
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    size_t size = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    return out;
}

std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

std::string log_text(size_t reports) {
    std::string s;
    for (size_t i = 0; i < reports; ++i)
        s += "\r\n report " + std::to_string(i) + std::string(60 + i % 13, ' ') + "\r\n";
    return s;
}

struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // what comes out before the end or the error
    int error;         // 0: the end
    // Only a part of `text` comes out before the error (for a damaged stream, whatever
    // came before the damage was found: the check sum is at the end).
    bool prefix = false;
    bool damaged = false;
};

// Every block of `source` until the end or an error, checked against `c`.
void expect_case(ByteSource& source, const Case& c, size_t most, const std::string& where) {
    std::string out;
    int error = 0;
    for (;;) {
        Block block = source.next();
        if (block.error != 0 || block.end()) {
            error = block.error;
            break;
        }
        ASSERT_LE(block.bytes.size(), most);
        out.append(block.bytes);
    }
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
    Block again = source.next();
    EXPECT_TRUE(again.bytes.empty()) << where;
    EXPECT_EQ(again.error, c.error) << where;
}

TEST(CompressedSource, ReadAsItLies) {
    const std::string a = log_text(40000), b = log_text(7);
    // Its last few compressed bytes stand for megabytes: they come out after the input has
    // ended.
    const std::string blanks = a + std::string(5 << 20, ' ');
    std::vector<Case> cases = {
        {"plain text", a, a, 0},
        {"plain text starting with gzip's first byte", "\x1f" + a, "\x1f" + a, 0},
        {"plain text starting with part of xz's magic",
         "\xfd"
         "7zX" +
             a,
         "\xfd"
         "7zX" +
             a,
         0},
        {"plain text starting with part of zstd's magic", "\x28\xb5" + a, "\x28\xb5" + a, 0},
        {"a lone first byte", "\x1f", "\x1f", 0},
        {"empty", "", "", 0},
    };
    const struct {
        const char* name;
        std::string (*compress)(const std::string&);
        bool zeros_after;  // the format lets zero bytes follow its last stream
    } formats[] = {{"gzip", gzip, true}, {"xz", xz, true}, {"zstd", zstd, false}};
    for (const auto& f : formats) {
        const std::string one = f.compress(a);
        std::string damaged = one;
        damaged[damaged.size() / 2] ^= 0x55;
        damaged[damaged.size() / 2 + 1] ^= 0x55;
        const std::string n = std::string(f.name) + ": ";
        cases.push_back({n + "one stream", one, a, 0});
        cases.push_back({n + "two streams", one + f.compress(b), a + b, 0});
        cases.push_back({n + "a long run at the end", f.compress(blanks), blanks, 0});
        cases.push_back({n + "an empty stream between",
                         f.compress(b) + f.compress("") + f.compress(b), b + b, 0});
        if (f.zeros_after)
            cases.push_back(
                {n + "zeros after the last stream", one + std::string(100, '\0'), a, 0});
        cases.push_back({n + "cut off", one.substr(0, one.size() / 2), a, EBADMSG, true});
        cases.push_back(
            {n + "cut off near the end", one.substr(0, one.size() - 3), a, EBADMSG, true});
        cases.push_back({n + "damaged", damaged, a, EBADMSG, true, true});
    }
    for (const Case& c : cases) {
        for (size_t first : {size_t(1), size_t(2), size_t(7), size_t(1) << 20}) {
            for (size_t size : {size_t(1), size_t(4093), size_t(1) << 20}) {
                if (size == 1 && c.bytes.size() > 100000) continue;  // slow and no different
                auto source = uncompressed(std::make_unique<Chunks>(c.bytes, first, size));
                EXPECT_TRUE(source->rereadable());
                expect_case(*source, c, size_t(1) << 20,
                            c.name + ", blocks of " + std::to_string(first) + " then " +
                                std::to_string(size));
            }
        }
    }
}

// A read that fails in the compressed bytes is handed back as it is.
TEST(CompressedSource, ReadErrorOfTheFile) {
    for (auto compress : {gzip, xz, zstd}) {
        const std::string bytes = compress(log_text(1000));
        auto source = uncompressed(std::make_unique<Chunks>(bytes.substr(0, 200), 100, 50, EIO));
        int error = 0;
        for (int k = 0; k < 100 && error == 0; ++k) error = source->next().error;
        EXPECT_EQ(error, EIO);
    }
}

}  // namespace
