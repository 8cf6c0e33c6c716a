// SPDX-License-Identifier: MIT
// The check command: a label's number against thresholds and the age of the newest report,
// in the convention of monitoring plugins (status 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN,
// one line of output with performance data).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace nubolog {

enum class CheckState { ok = 0, warning = 1, critical = 2, unknown = 3 };

// A threshold range: "10" (0 to 10), "10:" (10 and up), "~:10" (up to 10), "10:20",
// "@10:20" (alert inside instead of outside). The ends belong to the range.
struct Range {
    bool inside = false;  // '@': alert when the value lies in the range
    double low = 0, high = 0;
    bool no_low = false, no_high = false;
    std::string text;  // as given, for the performance data

    // Whether `value` calls for the alert.
    bool alerts(double value) const;
};
// Nothing for a text that is no range (also one whose start lies above its end).
std::optional<Range> parse_range(std::string_view text);

// "90s", "30m", "2h", "1d", or seconds alone; nothing for anything else.
std::optional<int64_t> parse_duration(std::string_view text);

struct CheckSettings {
    std::string label;  // empty: no threshold check
    std::optional<Range> warning, critical;
    std::optional<int64_t> max_age;  // seconds
};

struct CheckResult {
    CheckState state = CheckState::unknown;
    std::string line;  // the status line, without its line feed
};

// The worst port decides; `now` is seconds since the epoch.
CheckResult check_command(const Pass& pass, const CheckSettings& settings, int64_t now);

// The status line of a check that could not be made: "NUBO UNKNOWN - WHY".
std::string unknown_line(std::string_view why);

}  // namespace nubolog
