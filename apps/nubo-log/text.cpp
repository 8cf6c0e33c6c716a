// SPDX-License-Identifier: MIT
#include "text.h"

#include <cstdint>

#include "cp437.h"

namespace nubolog {

namespace {

// Decodes the code point at s[i] (valid UTF-8 assumed, as the reader hands over); returns
// its length.
size_t next_code_point(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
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
        if (cp < 0x20 || cp == 0x7F) {
            if (unicode)
                out += nubo::cp437_glyph(static_cast<unsigned char>(cp));
            else
                out += '?';
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (!unicode) {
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

std::string fit(std::string_view text, size_t width, bool unicode, bool pad) {
    std::string out;
    size_t n = nubo::code_points(text);
    if (n <= width) {
        out.assign(text);
    } else if (width > 0) {
        // Keep width - 1 characters and the ellipsis.
        out.assign(text.substr(0, nubo::offset_of_code_point(text, width - 1)));
        out += unicode ? "…" : "~";
        n = width;
    }
    if (pad && n < width) out.append(width - n, ' ');
    return out;
}

void csv_field(std::string_view s, std::string& out) {
    // Most fields are plain printable ASCII with nothing to quote.
    bool plain = s.empty() || (s.front() != ' ' && s.back() != ' ');
    for (size_t i = 0; plain && i < s.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        plain = b >= 0x20 && b < 0x7F && b != ',' && b != '"';
    }
    if (plain) {
        out.append(s);
        return;
    }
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
