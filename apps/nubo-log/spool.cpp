// SPDX-License-Identifier: MIT
#include "spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands.h"

namespace nubolog {

namespace {

// A record, in the byte order of the machine (the file never leaves it), small because it
// is written and read back whole:
//   size        u32  the bytes of the record after this field
//   state       u8
//   port        i32
//   time size   u8, then the time's bytes
//   field count u32, then per field:
//     label       u16  its column number, or kNoColumn followed by the name's size (u32)
//                      and bytes
//     form        u8   kWholesMask: how many whole numbers follow the value (0 to 2);
//                      kWideWholes: they are i64 (else i32); kWideValue: the value's size
//                      is a u32 (else a u8)
//     value size  u8 or u32, then the value's bytes
//     wholes      i32 or i64 each
constexpr size_t kSizeField = 4;
constexpr size_t kHeadMost = kSizeField + 1 + 4 + 1 + 4;  // and the time
constexpr size_t kFieldMost = 2 + 4 + 1 + 4 + 2 * 8;      // and the name and value
constexpr size_t kMaxTime = 255;
constexpr uint16_t kNoColumn = UINT16_MAX;
static_assert(kMaxColumns < kNoColumn);
constexpr uint8_t kWholesMask = 3, kWideWholes = 4, kWideValue = 8;

bool fits_i32(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// Writing and reading a record's fields in order, at a place known to hold them.
struct Put {
    char* at;
    template <typename T>
    void number(T v) {
        std::memcpy(at, &v, sizeof v);
        at += sizeof v;
    }
    void bytes(std::string_view s) {
        if (!s.empty()) std::memcpy(at, s.data(), s.size());
        at += s.size();
    }
};

struct Get {
    const char* at;
    template <typename T>
    T number() {
        T v;
        std::memcpy(&v, at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string_view bytes(size_t n) {
        std::string_view s(at, n);
        at += n;
        return s;
    }
};

// Writes are gathered into blocks of this size.
constexpr size_t kBlock = 1 << 20;

}  // namespace

char* SpoolWriter::room(size_t n) {
    if (buffer_.size() < at_ + n) buffer_.resize(std::max({kBlock, at_ + n, 2 * buffer_.size()}));
    return buffer_.data() + at_;
}

void SpoolWriter::begin(std::string_view time, int port, nubo::logread::State state) {
    time = time.substr(0, kMaxTime);
    record_ = at_;
    Put put{room(kHeadMost + time.size()) + kSizeField};
    put.number(static_cast<uint8_t>(state));
    put.number(static_cast<int32_t>(port));
    put.number(static_cast<uint8_t>(time.size()));
    put.bytes(time);
    count_at_ = static_cast<size_t>(put.at - buffer_.data());
    at_ = count_at_ + 4;  // the field count, once known
    fields_ = 0;
}

void SpoolWriter::field(const RowField& f) {
    const bool unnumbered = f.label == RowField::kUnnumbered;
    char* const start = room(kFieldMost + f.value.size() + (unnumbered ? f.name.size() : 0));
    Put put{start};
    if (unnumbered) {
        put.number(kNoColumn);
        put.number(static_cast<uint32_t>(f.name.size()));
        put.bytes(f.name);
    } else {
        put.number(static_cast<uint16_t>(f.label));
    }
    const bool wide_value = f.value.size() > UINT8_MAX;
    bool wide_wholes = false;
    for (int k = 0; k < f.wholes; ++k) wide_wholes = wide_wholes || !fits_i32(f.whole[k]);
    put.number(static_cast<uint8_t>(f.wholes | (wide_wholes ? kWideWholes : 0) |
                                    (wide_value ? kWideValue : 0)));
    if (wide_value)
        put.number(static_cast<uint32_t>(f.value.size()));
    else
        put.number(static_cast<uint8_t>(f.value.size()));
    put.bytes(f.value);
    for (int k = 0; k < f.wholes; ++k) {
        if (wide_wholes)
            put.number(f.whole[k]);
        else
            put.number(static_cast<int32_t>(f.whole[k]));
    }
    at_ += static_cast<size_t>(put.at - start);
    ++fields_;
}

void SpoolWriter::end() {
    Put{buffer_.data() + count_at_}.number(fields_);
    Put{buffer_.data() + record_}.number(static_cast<uint32_t>(at_ - record_ - kSizeField));
    if (at_ >= kBlock) flush();
}

int SpoolWriter::flush() {
    size_t done = 0;
    // After a failure nothing more is written: the file is not whole anyway.
    while (error_ == 0 && done < at_) {
        ssize_t n = ::write(fd_, buffer_.data() + done, at_ - done);
        if (n < 0 && errno != EINTR) error_ = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    at_ = 0;
    return error_;
}

SpoolReader::SpoolReader(int fd) : fd_(fd), buffer_(kBlock) {}

bool SpoolReader::have(size_t n) {
    if (end_ - at_ >= n) return true;
    // What is left of the block goes to the front, and the block is filled up behind it.
    std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    if (buffer_.size() < n) buffer_.resize(n);
    while (end_ < n) {
        ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error_ = errno;
        if (got <= 0) return false;
        end_ += static_cast<size_t>(got);
    }
    return true;
}

bool SpoolReader::next(Row& row, const std::vector<std::string_view>& names) {
    if (error_ != 0) return false;
    if (!have(kSizeField)) {
        // The file ends between records, or inside one.
        if (error_ == 0 && end_ != at_) error_ = EIO;
        return false;
    }
    const uint32_t size = Get{buffer_.data() + at_}.number<uint32_t>();
    if (!have(kSizeField + size)) {
        if (error_ == 0) error_ = EIO;
        return false;
    }
    Get get{buffer_.data() + at_ + kSizeField};
    at_ += kSizeField + size;
    row.state = static_cast<nubo::logread::State>(get.number<uint8_t>());
    row.port = get.number<int32_t>();
    row.time = get.bytes(get.number<uint8_t>());
    row.fields.resize(get.number<uint32_t>());
    for (RowField& f : row.fields) {
        const uint16_t label = get.number<uint16_t>();
        if (label == kNoColumn) {
            f.label = RowField::kUnnumbered;
            f.name = get.bytes(get.number<uint32_t>());
        } else {
            f.label = label;
            f.name = names[label];
        }
        const uint8_t form = get.number<uint8_t>();
        f.value = get.bytes(form & kWideValue ? get.number<uint32_t>() : get.number<uint8_t>());
        f.wholes = form & kWholesMask;
        for (int k = 0; k < f.wholes; ++k)
            f.whole[k] = form & kWideWholes ? get.number<int64_t>() : get.number<int32_t>();
    }
    return true;
}

}  // namespace nubolog
