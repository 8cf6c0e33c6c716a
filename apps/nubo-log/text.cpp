// SPDX-License-Identifier: MIT
#include "text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "cp437.h"

namespace nubolog {

namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed, as the reader hands over); returns
// its length.
size_t next_code_point(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length; the clamp below keeps a sequence cut by the end of `s`
    // within bounds. Since callers pass i < s.size(), the length is at least 1, so their loops
    // always advance.
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    // The mask drops the length bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 |
    // 0x29 gives U+00E9.
    cp = len == 1 ? b : (b & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

}  // namespace

std::string screen_text(std::string_view s, bool unicode) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = next_code_point(s, i, cp);
        // Line feeds and tabs count as controls here too, so the result stays on one line.
        if (cp < 0x20 || cp == 0x7F) {
            if (unicode)
                out += nubo::cp437_glyph(static_cast<unsigned char>(cp));
            else
                out += '?';
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (!unicode) {
            // One '?' stands for a whole code point, however many bytes it took.
            out += '?';
        } else if (cp < 0xA0) {
            out += "\uFFFD";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Width is counted in code points, not bytes. With width 0 a text that isn't empty gives an empty
// string.
std::string fit(std::string_view text, size_t width, bool unicode, bool pad) {
    std::string out;
    size_t n = nubo::code_points(text);
    if (n <= width) {
        out.assign(text);
    } else if (width > 0) {
        // Keep width - 1 characters and the ellipsis.
        out.assign(text.substr(0, nubo::offset_of_code_point(text, width - 1)));
        out += unicode ? "…" : "~";
        // The cut text now fills the width ("modem" at width 4 is "mod…"), so no blanks follow.
        n = width;
    }
    // The test n < width also keeps the unsigned subtraction from wrapping.
    if (pad && n < width) out.append(width - n, ' ');
    return out;
}

void csv_field(std::string_view s, std::string& out) {
    // Most fields are plain printable ASCII with nothing to quote.
    bool plain = s.empty() || (s.front() != ' ' && s.back() != ' ');
    // Stops at the first byte that needs a closer look; any byte from 0x80 up sends the field to
    // the slow path, though it may end up unquoted.
    for (size_t i = 0; plain && i < s.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        plain = b >= 0x20 && b < 0x7F && b != ',' && b != '"';
    }
    if (plain) {
        out.append(s);
        return;
    }
    // Quoting is settled before anything is written, because the opening quote comes first. It
    // goes by the source bytes: a carriage return causes quotes even though it is written as a
    // glyph.
    bool quote = !s.empty() && (s.front() == ' ' || s.back() == ' ');
    for (char c : s) {
        if (c == ',' || c == '"' || c == '\n' || c == '\r') {
            quote = true;
            break;
        }
    }
    if (quote) out += '"';
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = next_code_point(s, i, cp);
        if (cp == '"') {
            out += "\"\"";
        } else if ((cp < 0x20 && cp != '\n') || cp == 0x7F) {
            out += nubo::cp437_glyph(static_cast<unsigned char>(cp));
        } else if (cp >= 0x80 && cp < 0xA0) {
            out += "\uFFFD";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    if (quote) out += '"';
}

namespace {

// An optional sign, digits, and optionally a point with digits on both sides: "-21" and "+3.5"
// pass; "5.", ".5" and "-19 dBm" do not.
bool plain_number(std::string_view s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    size_t digits = i;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == i) return false;
    if (digits == s.size()) return true;
    if (s[digits] != '.' || digits + 1 == s.size()) return false;
    for (size_t k = digits + 1; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    return true;
}

}  // namespace

void csv_text_cell(std::string_view s, std::string& out) {
    bool risky = !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' ||
                                s[0] == '\t' || s[0] == '\r');
    if (!risky || plain_number(s)) {
        csv_field(s, out);
        return;
    }
    // The apostrophe goes in before csv_field runs, so it lands inside any quotes: =A1,B1 becomes
    // "'=A1,B1".
    std::string marked = "'";
    marked.append(s);
    csv_field(marked, out);
}

namespace {

// The bytes json_string looks at twice: controls, the quote, the backslash, U+007F and the
// lead byte of U+0080 to U+00BF.
constexpr auto kJsonSpecial = [] {
    std::array<bool, 256> t{};
    for (int b = 0; b < 0x20; ++b) t[b] = true;
    t['"'] = t['\\'] = t[0x7F] = t[0xC2] = true;
    return t;
}();

}  // namespace

// Bytes from `from` up to `i` are a pending run that needs no escape; it is copied in one piece
// when an escape or the end is reached.
char* json_string_to(std::string_view s, char* out) {
    static const char kHex[] = "0123456789abcdef";
    *out++ = '"';
    size_t from = 0;
    auto copy = [&](size_t end) {
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (end > from) std::memcpy(out, s.data() + from, end - from);
        out += end - from;
    };
    auto put = [&](char a, char b) {
        out[0] = a;
        out[1] = b;
        out += 2;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        unsigned cp;
        size_t len = 1;
        if (!kJsonSpecial[b]) continue;
        if (b == 0xC2) {
            // From U+00A0 up the character is printable, so both bytes stay in the pending run.
            if (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) >= 0xA0) continue;
            cp = static_cast<unsigned char>(s[i + 1]);
            len = 2;
        } else {
            cp = b;
        }
        copy(i);
        switch (cp) {
            case '"':
                put('\\', '"');
                break;
            case '\\':
                put('\\', '\\');
                break;
            case '\b':
                put('\\', 'b');
                break;
            case '\f':
                put('\\', 'f');
                break;
            case '\n':
                put('\\', 'n');
                break;
            case '\r':
                put('\\', 'r');
                break;
            case '\t':
                put('\\', 't');
                break;
            default:
                put('\\', 'u');
                put('0', '0');
                put(kHex[cp >> 4], kHex[cp & 15]);
        }
        // The loop's own ++i passes the last byte of the character; the next run starts right
        // after it.
        i += len - 1;
        from = i + 1;
    }
    copy(s.size());
    *out++ = '"';
    return out;
}

void json_string(std::string_view s, std::string& out) {
    size_t at = out.size();
    // Grows to the worst case, writes in place, then trims to the end returned. The pointer is
    // taken after this resize, which may move the buffer.
    out.resize(at + json_string_most(s.size()));
    out.resize(static_cast<size_t>(json_string_to(s, out.data() + at) - out.data()));
}

std::string xml_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        size_t len = next_code_point(s, i, cp);
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // U+007F and the C1 controls are copied unchanged, unlike in csv_field, since XML
                // 1.0 permits them.
                if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF)
                    out += "\uFFFD";
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace nubolog
