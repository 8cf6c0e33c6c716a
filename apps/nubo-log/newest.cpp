// SPDX-License-Identifier: MIT
#include "newest.h"

#include <ctime>

namespace nubolog {

using nubo::logread::Report;
using nubo::logread::State;

Newest newest_reports(const Pass& pass) {
    Newest n;
    // Per label id: its place in n.labels (kNone before it is given one) and the last report
    // it was in.
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<std::pair<uint32_t, uint64_t>> slot;
    uint64_t reports = 0;
    pass(
        [&](const Report& r, bool selected) {
            ++reports;
            for (const auto& f : r.fields) {
                if (f.id >= slot.size()) slot.resize(f.id + 1, {kNone, 0});
                auto& [at, in_report] = slot[f.id];
                // A label given twice in one report keeps its first value.
                if (in_report == reports) continue;
                in_report = reports;
                if (at == kNone) {
                    if (n.labels.size() >= kMaxColumns) continue;
                    at = static_cast<uint32_t>(n.labels.size());
                    n.labels.push_back({std::string(f.label), {}});
                }
                n.labels[at].type.add(std::string_view(f.value));
            }
            // Every report types the labels; the selected ones are looked at.
            if (!selected) return;
            if (!n.any || r.seconds > n.latest) n.latest = r.seconds;
            n.any = true;
            if (r.state != State::complete || r.port == 0) return;
            auto it = n.ports.find(r.port);
            if (it != n.ports.end() && r.seconds < it->second.seconds) return;
            Report kept = r;
            kept.keep();
            if (it == n.ports.end())
                n.ports.emplace(r.port, std::move(kept));
            else
                it->second = std::move(kept);
        },
        true);
    return n;
}

const ColumnType* Newest::type(std::string_view label) const {
    for (const Label& l : labels)
        if (l.name == label) return &l.type;
    return nullptr;
}

int64_t epoch_seconds(int64_t wall_clock) {
    time_t t = static_cast<time_t>(wall_clock);
    struct tm tm {};
    gmtime_r(&t, &tm);
    tm.tm_isdst = -1;
    time_t local = mktime(&tm);
    return local == static_cast<time_t>(-1) ? wall_clock : static_cast<int64_t>(local);
}

}  // namespace nubolog
