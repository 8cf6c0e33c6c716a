// SPDX-License-Identifier: MIT
#include "capture_format.h"

#include <charconv>

namespace nubo::capture {

bool is_capture(std::string_view text) {
    return text.starts_with(kMagic);
}

// Clears `out` first, then fills it record by record, so a failure leaves in it the records read
// before the bad one.
bool parse_capture(std::string_view text, Capture& out, std::string& error) {
    out = Capture{};
    if (!is_capture(text)) {
        error = "not a capture (its first line is not \"nubo capture 1\")";
        return false;
    }
    size_t at = kMagic.size();
    Part* part = nullptr;
    while (at < text.size()) {
        auto fail = [&](const std::string& why) {
            error = why + " at byte " + std::to_string(at);
            return false;
        };
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) return fail("a record cut off");
        std::string_view head = text.substr(at, eol - at);
        // Compared against `text` rather than `head` because kFlush includes its newline; a flush
        // carries no count or data.
        if (text.substr(at, kFlush.size()) == kFlush) {
            if (!part) return fail("a flush before any part");
            // An offset into the joined bytes, and a later flush replaces it: 3 bytes, a flush,
            // then 2 bytes give 3.
            part->after_flush = part->received.size();
            part->flushed = true;
            at = eol + 1;
            continue;
        }
        size_t blank = head.find(' ');
        std::string_view kind = head.substr(0, blank);
        if (kind == kLink) {
            part = &out.link;
        } else if (kind == kFast) {
            part = &out.fast;
        } else {
            return fail("an unknown record");
        }
        size_t count = 0;
        std::string_view digits =
            blank == std::string_view::npos ? std::string_view() : head.substr(blank + 1);
        // Parsing must stop exactly at the end of the digits, so "5x", a sign, a second blank or
        // an overflowing number fails.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return fail("a record without its byte count");
        size_t data = eol + 1;
        // Subtracting keeps a huge count from wrapping `data + count`. One byte must remain for
        // the closing newline: in a 28-byte text with data at 22, a count of 5 leaves exactly 1.
        if (count > text.size() - data || text.size() - data - count < 1)
            return fail("a record cut off");
        if (text[data + count] != '\n') return fail("a record longer than its count");
        part->present = true;
        part->received.append(text.substr(data, count));
        at = data + count + 1;
    }
    return true;
}

}  // namespace nubo::capture
