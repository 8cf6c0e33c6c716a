// SPDX-License-Identifier: MIT
// What the monitoring commands (prom, check) look at: the newest complete report of each
// port, each label's column type over every selected report, and the time of the newest
// report of all.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "log_reader.h"
#include "numbers.h"

namespace nubolog {

struct Newest {
    // By port number: the complete report with the latest time (on equal times the one read
    // last), kept.
    std::map<int, nubo::logread::Report> ports;
    // The labels in the order first seen, and each one's column type over every selected
    // report, as csv types it.
    struct Label {
        std::string name;
        ColumnType type;
    };
    std::vector<Label> labels;
    // The type of a label seen, or null.
    const ColumnType* type(std::string_view label) const;
    // The latest time of any selected report (whatever its state or port), when there is one.
    bool any = false;
    int64_t latest = 0;
};

Newest newest_reports(const Pass& pass);

// A report's time (the header's local wall-clock time) as seconds since the epoch, read in
// the time zone of this machine (TZ), where nubo wrote it.
int64_t epoch_seconds(int64_t wall_clock);

}  // namespace nubolog
