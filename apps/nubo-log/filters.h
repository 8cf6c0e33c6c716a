// SPDX-License-Identifier: MIT
// Which reports a command looks at: --port, --since, --until, --last.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "log_reader.h"

namespace nubolog {

// A date on the command line: "2026-12-23", "2026-12-23T08:30" or "2026-12-23T08:30:15"
// (a blank may stand for the T), in the log's local time. `end_of_day`: a date without a
// time stands for its last second (for --until) instead of its first.
std::optional<int64_t> parse_date(std::string_view text, bool end_of_day);

struct Filter {
    int port = 0;  // 0: every port
    std::optional<int64_t> since, until;

    bool matches(const nubo::logread::Report& r) const {
        if (port != 0 && r.port != port) return false;
        if (since && r.seconds < *since) return false;
        if (until && r.seconds > *until) return false;
        return true;
    }
};

}  // namespace nubolog
