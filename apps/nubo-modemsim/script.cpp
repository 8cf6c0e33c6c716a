// SPDX-License-Identifier: MIT
#include "script.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace modemsim {

// Turns script text into a map from command key to Entry, and an Entry into the bytes to send.
// load_script reads a whole file and hands it to parse_script, which goes line by line, giving
// headers to parse_header and raw body lines to unescape_into. Script headers and received
// commands both pass through command_key, so they compare equal. Failures come back as text, empty
// on success; entries finished before an error remain in the map.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Trims blanks at the ends and raises ASCII letters only, independent of the locale. Blanks inside
// stay, so " at&v1 " becomes "AT&V1" but "at &v1" becomes "AT &V1".
std::string command_key(std::string_view s) {
    std::string key(trim_blanks(s));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

std::optional<int> parse_int(std::string_view s, int min, int max) {
    int value = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, value);
    // The whole text must be the number: "12ms" stops before the end, and a value too big for int
    // sets ec. Both limits are inclusive.
    if (s.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string frame(const Entry& entry, bool final_crlf) {
    // Raw bytes go out as they are, so neither nocrlf nor --no-final-crlf affects them.
    if (entry.raw) return entry.raw_bytes;
    std::string bytes;
    if (entry.lines.empty()) return bytes;
    bytes = "\r\n";
    for (size_t i = 0; i < entry.lines.size(); ++i) {
        bytes += entry.lines[i];
        // Breaks between lines are always sent; only the last depends on the settings. Lines A and
        // OK give CR LF A CR LF OK CR LF, or the same without the last CR LF if either the entry
        // or the caller drops it.
        if (i + 1 < entry.lines.size() || (final_crlf && !entry.nocrlf)) bytes += "\r\n";
    }
    return bytes;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends the bytes that a raw body line stands for. Returns an error text, empty on success.
std::string unescape_into(std::string_view line, std::string& out) {
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            out.push_back(line[i]);
            continue;
        }
        // Moves on to the escape letter, which is missing when the backslash was the last
        // character.
        if (++i == line.size()) return "backslash at the end of the line";
        switch (line[i]) {
            case 'r':
                out.push_back('\r');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'x': {
                // A position past the end counts as a bad digit, so "\x4" fails without reading
                // beyond the line.
                int hi = i + 1 < line.size() ? hex_digit(line[i + 1]) : -1;
                int lo = i + 2 < line.size() ? hex_digit(line[i + 2]) : -1;
                if (hi < 0 || lo < 0) return "\\x needs two hex digits";
                // For "\x0D" this is 0 * 16 + 13 = 13, a carriage return.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                return std::string("unknown escape \\") + line[i];
        }
    }
    return {};
}

std::string parse_header(std::string_view line, std::string& key, Entry& entry) {
    size_t close = line.find(']');
    if (close == std::string_view::npos) return "entry header without ']'";
    // The caller has seen the opening bracket at position 0. In "[AT&V1]" close is 6, so 5
    // characters are taken; in "[]" it is 1, which leaves an empty key.
    key = command_key(line.substr(1, close - 1));

    std::string_view rest = line.substr(close + 1);
    while (true) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // The last word has no blank after it; find_first_of then gives npos, and min cuts that to
        // the length left.
        size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        std::string_view word = rest.substr(0, end);
        rest.remove_prefix(end);
        if (word.front() == '#') break;  // a comment after the options

        size_t eq = word.find('=');
        std::string_view name = word.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
        bool has_value = eq != std::string_view::npos;
        // A bare option given a value, such as raw=1, matches no branch and ends as an unknown
        // option.
        if (!has_value && name == "nocrlf") {
            entry.nocrlf = true;
        } else if (!has_value && name == "silent") {
            entry.silent = true;
        } else if (!has_value && name == "raw") {
            entry.raw = true;
        } else if (has_value && (name == "delay" || name == "gap" || name == "chunk")) {
            bool chunk = name == "chunk";
            auto number = parse_int(value, chunk ? 1 : 0, chunk ? kMaxChunk : kMaxMillis);
            if (!number) return "bad value in '" + std::string(word) + "'";
            (name == "delay" ? entry.delay_ms : chunk ? entry.chunk : entry.gap_ms) = number;
        } else {
            return "unknown option '" + std::string(word) + "'";
        }
    }
    return {};
}

}  // namespace

std::string parse_script(std::string_view text, const std::string& name, Script& script) {
    std::string key;
    Entry entry;
    bool in_entry = false;
    auto finish = [&] {
        // Nothing is pending when the first header arrives.
        if (!in_entry) return;
        // Empty lines before the next header only space the file out.
        while (!entry.lines.empty() && entry.lines.back().empty()) entry.lines.pop_back();
        // Replaces an earlier entry for the same key as a whole; options and lines of the two are
        // not merged.
        script[key] = std::move(entry);
        // Without the reset, flags and delays of this entry would carry over into the next.
        entry = Entry{};
    };

    int line_no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // Accepts files with CR LF line ends; a raw body has to write a carriage return as an
        // escape.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string error;
        // Applies inside bodies too, raw ones included, so a body line can't start with this
        // character as typed.
        if (!line.empty() && line.front() == '#') continue;
        if (!line.empty() && line.front() == '[') {
            finish();
            in_entry = true;
            error = parse_header(line, key, entry);
        } else if (in_entry && entry.raw) {
            error = unescape_into(line, entry.raw_bytes);
        } else if (in_entry) {
            entry.lines.emplace_back(line);
        } else if (!trim_blanks(line).empty()) {
            error = "text before the first [command] header";
        }
        if (!error.empty()) return name + ":" + std::to_string(line_no) + ": " + error;
    }
    // The last entry has no following header to store it.
    finish();
    return {};
}

std::string load_script(const std::string& path, Script& script) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return path + ": " + std::strerror(errno);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on an error; the two can be told apart only before the
    // file is closed.
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) return path + ": read error";
    return parse_script(text, path, script);
}

}  // namespace modemsim
