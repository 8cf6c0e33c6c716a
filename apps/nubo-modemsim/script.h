// SPDX-License-Identifier: MIT
// The simulated modem's answers as data: the entries of a script file, how a command line
// is turned into the key it is looked up by, and the bytes an entry puts on the line.
// Nothing here touches the system, so the parser can be tested with a table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

// Upper bounds for delays, gaps and piece sizes, from the command line or a script.
inline constexpr int kMaxMillis = 3'600'000;
inline constexpr int kMaxChunk = 1 << 20;

// The answer to one command. Every member has a default, so that an entry can be written
// with only the fields it sets.
struct Entry {
    std::vector<std::string> lines{};  // framed body
    std::string raw_bytes{};           // raw body, escapes resolved
    bool raw = false;
    bool nocrlf = false;
    bool silent = false;
    std::optional<int> delay_ms{};
    std::optional<int> chunk{};
    std::optional<int> gap_ms{};
};

// Entries by command key.
using Script = std::map<std::string, Entry>;

std::string_view trim_blanks(std::string_view s);

// Commands are compared without regard to case and surrounding blanks; this is the one form
// in which they are stored and looked up.
std::string command_key(std::string_view s);

// A decimal number in [min, max] and nothing else, or nothing.
std::optional<int> parse_int(std::string_view s, int min, int max);

// The bytes an entry sends: a framed body of lines L1..Ln as CR LF L1 CR LF ... Ln CR LF
// (without the last CR LF when `final_crlf` is off or the entry says nocrlf), an empty body
// as nothing, a raw body as it stands.
std::string frame(const Entry& entry, bool final_crlf);

// Adds the entries of a script file's text to `script`; a later entry for the same command
// replaces the earlier one. Returns an error text starting with "name:line: ", empty on
// success. `script` may hold the entries before the faulty one when it fails.
std::string parse_script(std::string_view text, const std::string& name, Script& script);

// Reads the script file at `path` and parses it as above.
std::string load_script(const std::string& path, Script& script);

}  // namespace modemsim
