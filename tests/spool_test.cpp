// SPDX-License-Identifier: MIT
// The table's records: what SpoolWriter writes, SpoolReader gives back field for field, in
// order, across the reader's blocks, with every size and number the layout has two forms
// for; a file cut inside a record is an error, not a shorter table.
#include "spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using nubo::logread::State;
using nubolog::Row;
using nubolog::RowField;
using nubolog::SpoolReader;
using nubolog::SpoolWriter;

// A row that owns its texts.
struct Record {
    std::string time;
    int port;
    State state;
    struct Field {
        uint32_t label;
        std::string name, value;
        std::vector<int64_t> wholes;
    };
    std::vector<Field> fields;
};

const std::vector<std::string> kNames = {"Line Quality", "Receive Level", "Connect Rate"};

std::vector<Record> records() {
    const uint32_t none = RowField::kUnnumbered;
    std::vector<Record> out = {
        {"2026-12-23T00:36:02",
         2,
         State::complete,
         {{0, "", "044", {44}}, {1, "", "-19 dBm", {-19}}, {2, "", "31200/28800", {31200, 28800}}}},
        // No field at all, no port, and a time past what a record keeps.
        {std::string(300, 't'), 0, State::incomplete, {}},
        // A label without a column keeps its name; a value past 255 bytes; numbers past
        // 32 bits either way; a value that is no number.
        {"2026-12-24T08:05:03",
         1000000,
         State::damaged,
         {{none, "Label 5000", "x", {}},
          {0, "", std::string(70000, 'v'), {}},
          {1, "", "big", {INT64_MIN, INT64_MAX}},
          {2, "", "edge", {INT32_MIN, INT32_MAX}},
          {1, "", "", {}}}},
    };
    // A record larger than the reader's block, and many small ones after it, so that
    // records are cut by the blocks' ends at every place.
    Record wide{"2026-12-25T11:11:11", 1, State::complete, {}};
    for (int i = 0; i < 40000; ++i)
        wide.fields.push_back({static_cast<uint32_t>(i % 3), "", std::to_string(i) + " dB", {i}});
    out.push_back(wide);
    for (int i = 0; i < 30000; ++i)
        out.push_back({"2026-12-26T00:00:00",
                       i % 3,
                       State::complete,
                       {{static_cast<uint32_t>(i % 3), "", std::string(i % 300, 'a'), {i, -i}}}});
    return out;
}

void write(SpoolWriter& writer, const Record& r) {
    writer.begin(r.time, r.port, r.state);
    for (const Record::Field& f : r.fields) {
        RowField field;
        field.label = f.label;
        field.name = f.name;
        field.value = f.value;
        field.wholes = static_cast<int>(f.wholes.size());
        for (size_t k = 0; k < f.wholes.size(); ++k) field.whole[k] = f.wholes[k];
        writer.field(field);
    }
    writer.end();
}

void expect_same(const Row& got, const Record& want) {
    EXPECT_EQ(got.time, want.time.substr(0, 255));
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.state, want.state);
    ASSERT_EQ(got.fields.size(), want.fields.size());
    for (size_t k = 0; k < got.fields.size(); ++k) {
        const RowField& g = got.fields[k];
        const Record::Field& w = want.fields[k];
        EXPECT_EQ(g.label, w.label);
        EXPECT_EQ(g.name, w.label == RowField::kUnnumbered ? w.name : kNames[w.label]);
        EXPECT_EQ(g.value, w.value);
        ASSERT_EQ(g.wholes, static_cast<int>(w.wholes.size()));
        for (int n = 0; n < g.wholes; ++n) EXPECT_EQ(g.whole[n], w.wholes[n]);
    }
}

TEST(Spool, RecordsComeBackAsWritten) {
    const std::vector<Record> all = records();
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    SpoolWriter writer(fd);
    for (size_t i = 0; i + 1 < all.size(); ++i) write(writer, all[i]);
    ASSERT_EQ(writer.flush(), 0);
    const off_t last = lseek(fd, 0, SEEK_CUR);
    write(writer, all.back());
    ASSERT_EQ(writer.flush(), 0);

    const std::vector<std::string_view> names(kNames.begin(), kNames.end());
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    SpoolReader reader(fd);
    Row row;
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        ASSERT_TRUE(reader.next(row, names));
        expect_same(row, all[i]);
    }
    EXPECT_FALSE(reader.next(row, names));
    EXPECT_EQ(reader.error(), 0);

    // The same file cut inside its last record, and inside the size of a record.
    const off_t size = lseek(fd, 0, SEEK_END);
    for (off_t cut : {size - 1, last + 2}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_EQ(ftruncate(fd, cut), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        SpoolReader cut_reader(fd);
        size_t read = 0;
        while (cut_reader.next(row, names)) ++read;
        EXPECT_EQ(read, all.size() - 1);
        EXPECT_EQ(cut_reader.error(), EIO);
    }
    std::fclose(file);
}

TEST(Spool, WriteFailureIsTold) {
    // A descriptor open for reading only: the writes fail, and flush() says why.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string path = "/proc/self/fd/" + std::to_string(fileno(file));
    std::FILE* readonly = std::fopen(path.c_str(), "r");
    ASSERT_NE(readonly, nullptr);
    SpoolWriter writer(fileno(readonly));
    write(writer, records()[0]);
    EXPECT_EQ(writer.flush(), EBADF);
    std::fclose(readonly);
    std::fclose(file);
}

}  // namespace
