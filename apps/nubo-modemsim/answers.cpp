// SPDX-License-Identifier: MIT
#include "answers.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace modemsim {

namespace {

// One line of a two-column diagnostics answer. Each value is followed by at least two blanks,
// which is what ends a value when the answer is read back.
std::string diag_row(std::string_view label1, std::string_view value1, std::string_view label2,
                     std::string_view value2) {
    auto padded = [](std::string_view s, size_t width) {
        std::string out(s);
        out.append(std::max(width > s.size() ? width - s.size() : 0, size_t{2}), ' ');
        return out;
    };
    return padded(label1, 24) + padded(value1, 19) + padded(label2, 22) + std::string(value2);
}

}  // namespace

Script builtin_answers(const std::string& rate) {
    Script table;
    // Apart from the connect rate, nothing in this answer may contain one of the high-speed
    // rates, or a low --rate would still read as a high-speed connection.
    table["AT&V1"].lines = {
        "LINK DIAGNOSTICS",
        diag_row("Connect Rate (Tx/Rx)", rate + "/" + rate, "Modulation", "V.34"),
        diag_row("Line Quality", "044", "Receive Level", "-19 dBm"),
        diag_row("Retrains Requested", "0", "Retrains Granted", "0"),
        diag_row("Error Correction", "LAPM", "Data Compression", "V.42bis"),
        diag_row("Characters Sent", "10423", "Characters Received", "88211"),
        diag_row("Blocks Resent", "2", "Call Duration", "00:14:07"),
        diag_row("Flow Control", "RTS/CTS", "Termination Reason", "Local hangup"),
        "OK",
    };
    table["AT&V2"].lines = {
        "LINE DIAGNOSTICS",
        diag_row("Symbol Rate", "3429", "Carrier Frequency", "1959 Hz"),
        diag_row("Transmit Power", "-11 dBm", "Round Trip Delay", "12 ms"),
        diag_row("Signal to Noise", "36.2 dB", "Nonlinear Distortion", "None"),
        diag_row("Precoding", "On", "Shaping", "On"),
        diag_row("Near Echo Loss", "22 dB", "Far Echo Loss", "38 dB"),
        "OK",
    };
    return table;
}

Answers::Answers(Script script, const std::string& rate, std::set<std::string> silent,
                 bool final_crlf)
    : script_(std::move(script)),
      builtin_(builtin_answers(rate)),
      silent_(std::move(silent)),
      final_crlf_(final_crlf) {
    ok_.lines = {"OK"};
}

const Entry* Answers::lookup(const std::string& key) const {
    if (auto it = script_.find(key); it != script_.end()) return &it->second;
    if (auto it = builtin_.find(key); it != builtin_.end()) return &it->second;
    if (key.starts_with("AT")) return &ok_;
    return nullptr;
}

bool Answers::silent(const std::string& key, const Entry* entry) const {
    return silent_.count(key) != 0 || (entry && entry->silent);
}

std::string Answers::bytes_for(const std::string& key) const {
    const Entry* entry = lookup(key);
    if (!entry || silent(key, entry)) return {};
    return bytes(*entry);
}

}  // namespace modemsim
