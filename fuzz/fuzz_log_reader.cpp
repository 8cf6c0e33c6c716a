// SPDX-License-Identifier: MIT
// The log reader over any bytes, fed in pieces of any size, with and without configuration
// labels.
//
// Input: one byte for the piece size and whether labels are used, then the log. The labels,
// when used, are those of a configuration made of the log's own first lines, so that the
// matching of known labels against report lines gets exercised too. Each piece is fed
// from one buffer that is overwritten after every feed, as a read block is, so that a view
// left into an earlier block reads bytes that changed (and memory that the sanitizer
// watches).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cp437.h"
#include "log_reader.h"
#include "numbers.h"
#include "text.h"

namespace {

bool valid_utf8(const std::string& s) {
    std::string copy;
    nubo::valid_utf8(s, copy);
    return copy == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + (data[0] & 0x7F);
    const bool use_labels = data[0] & 0x80;
    std::string_view log(reinterpret_cast<const char*>(data) + 1, size - 1);

    nubo::logread::Labels labels = nubo::logread::Labels::from_config(log.substr(0, 400));
    uint64_t seen = 0;
    nubo::logread::LogReader reader(
        use_labels ? &labels : nullptr,
        [&](nubo::logread::Report& r) {
            ++seen;
            if (r.time.size() < 19 || r.port < 0 || r.line == 0) std::abort();
            nubo::logread::Report kept = r;
            kept.keep();
            if (kept.fields.size() != r.fields.size()) std::abort();
            for (size_t k = 0; k < r.fields.size(); ++k) {
                const auto& f = r.fields[k];
                // A field's label is its id's, and a kept copy holds the same texts.
                if (r.labels->name(f.id) != f.label || kept.fields[k].label != f.label ||
                    kept.fields[k].value != f.value)
                    std::abort();
                // Everything handed over is valid UTF-8, and the terminal's form of a value
                // holds no escape character.
                if (!valid_utf8(f.label) || !valid_utf8(f.value)) std::abort();
                for (bool unicode : {true, false}) {
                    std::string shown = nubolog::screen_text(f.value, unicode);
                    if (shown.find('\x1b') != std::string::npos) std::abort();
                    if (nubolog::fit(shown, 20, unicode).size() > 20 * 4) std::abort();
                }
                std::string field;
                nubolog::csv_field(f.value, field);
                if (field.find('\x1b') != std::string::npos) std::abort();
                // A measurement's numbers come from the value's own digits.
                if (auto m = nubolog::measure_of(f.value)) {
                    std::string numbers;
                    for (int k = 0; k < m->count(); ++k) m->put(k, numbers);
                    if (numbers.empty()) std::abort();
                }
            }
        },
        [](const nubo::logread::Problem& p) {
            if (p.what.empty()) std::abort();
        });
    std::string block;
    for (size_t i = 0; i < log.size(); i += piece) {
        block.assign(log.substr(i, piece));
        reader.feed(block);
        block.assign(block.size(), '\xFF');
    }
    reader.finish();
    if (reader.reports() != seen) std::abort();
    return 0;
}
