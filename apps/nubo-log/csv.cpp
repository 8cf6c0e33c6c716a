// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "logs.h"
#include "text.h"

namespace nubolog {

using nubo::logread::Report;

namespace {

// A row waits in the temporary file as its byte count and the number of label columns it
// was written with, then its CSV text up to the last of those columns. Columns come in the
// order their labels first appear, so a row lacks only columns found after it: they are
// empty, and the row is completed with commas on the way out.
struct RowHead {
    uint32_t bytes;
    uint32_t columns;
};

constexpr size_t kReadBlock = 1 << 16;

}  // namespace

CsvResult csv_command(const Pass& pass, Output& out) {
    CsvResult result;
    int spool = temporary_file();
    if (spool < 0) {
        result.ok = false;
        result.error = std::string("cannot make a temporary file: ") + strerror(errno);
        return result;
    }

    std::vector<std::string> labels;
    std::unordered_map<std::string, size_t> column;
    std::vector<const nubo::logread::Text*> cells;
    // Reports of one log list their labels in the same order, so the column of the field at
    // a place is most likely the one the last report had there.
    std::vector<size_t> guess;
    std::string row;
    {
        Output rows(spool);
        pass(
            [&](const Report& r) {
                std::fill(cells.begin(), cells.end(), nullptr);
                if (guess.size() < r.fields.size()) guess.resize(r.fields.size(), SIZE_MAX);
                for (size_t k = 0; k < r.fields.size(); ++k) {
                    const auto& f = r.fields[k];
                    size_t col = guess[k];
                    if (col >= labels.size() || labels[col] != f.label) {
                        auto it = column.find(f.label);
                        if (it != column.end()) {
                            col = it->second;
                        } else if (labels.size() >= kMaxColumns) {
                            ++result.left_out;
                            continue;
                        } else {
                            col = labels.size();
                            column.emplace(f.label, col);
                            labels.push_back(f.label);
                            cells.push_back(nullptr);
                        }
                        guess[k] = col;
                    }
                    // A label given twice in one report keeps its first value.
                    if (!cells[col]) cells[col] = &f.value;
                }
                row.assign(sizeof(RowHead), '\0');
                row += r.time;
                row += ',';
                if (r.port) row += std::to_string(r.port);
                row += ',';
                row += nubo::logread::state_name(r.state);
                for (const nubo::logread::Text* v : cells) {
                    row += ',';
                    if (v) csv_field(*v, row);
                }
                RowHead head{static_cast<uint32_t>(row.size() - sizeof(RowHead)),
                             static_cast<uint32_t>(cells.size())};
                std::memcpy(row.data(), &head, sizeof head);
                rows.put(row);
            },
            true);
        if (!rows.flush()) {
            result.ok = false;
            result.error = std::string("cannot write a temporary file: ") + strerror(rows.error());
            ::close(spool);
            return result;
        }
    }

    row = "time,port,state";
    for (const std::string& l : labels) {
        row += ',';
        csv_field(l, row);
    }
    row += "\r\n";
    out.put(row);

    if (lseek(spool, 0, SEEK_SET) < 0) {
        result.ok = false;
        result.error = std::string("cannot read a temporary file: ") + strerror(errno);
        ::close(spool);
        return result;
    }
    const std::string commas(labels.size(), ',');
    std::string buffer;
    size_t used = 0;  // bytes of `buffer` already written out
    char block[kReadBlock];
    for (;;) {
        ssize_t n = ::read(spool, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.ok = false;
            result.error = std::string("cannot read a temporary file: ") + strerror(errno);
            break;
        }
        if (n == 0) break;
        buffer.erase(0, used);
        used = 0;
        buffer.append(block, static_cast<size_t>(n));
        while (buffer.size() - used >= sizeof(RowHead)) {
            RowHead head;
            std::memcpy(&head, buffer.data() + used, sizeof head);
            if (buffer.size() - used - sizeof head < head.bytes) break;
            out.put(std::string_view(buffer).substr(used + sizeof head, head.bytes));
            out.put(std::string_view(commas).substr(0, labels.size() - head.columns));
            out.put("\r\n");
            used += sizeof head + head.bytes;
        }
    }
    ::close(spool);
    return result;
}

}  // namespace nubolog
