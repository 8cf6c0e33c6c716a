// SPDX-License-Identifier: MIT
// Reading numbers out of report values: "-19 dBm" is -19, "00:12:34" is 754 seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubolog {

// A value read whole as a measurement, for typed columns: "-21 dBm", "044", "31200/31200",
// "00:14:07" (minutes and seconds below 60). Nothing may follow but a blank and a unit of up
// to eight letters, so a text such as "3.1:1", "12,345" or "12 ms late" is not a
// measurement. Every command reads values by it: csv, json and sqlite, the summary, the
// chart.
struct Measure {
    enum class Shape : uint8_t { number, pair, clock };
    // One number of the value as written: its sign, its whole digits without leading zeros
    // (at least one) and the digits after the point (maybe none). Views into the value.
    struct Part {
        bool negative = false;
        std::string_view whole, fraction;
        int64_t value = 0;  // the whole digits' value, when there are at most 18
    };
    Shape shape = Shape::number;
    bool integer = true;    // every number in it is whole
    std::string_view unit;  // "dBm", "" when none; "s" for a clock
    Part parts[2];          // the second for a pair only
    int64_t seconds = 0;    // a clock's value

    int count() const { return shape == Shape::pair ? 2 : 1; }
    // Number `i` as a JSON number and plain CSV number: "-21", "44", "35.5", "847".
    void put(int i, std::string& out) const;
    double value(int i) const;
    // Number `i` as a whole number when it is one and fits in 64 bits.
    std::optional<int64_t> whole(int i) const;
    // The most digits of its numbers, leading zeros left out (0 for a clock): a double
    // holds up to 15 exactly.
    size_t digits() const;
};
std::optional<Measure> measure_of(std::string_view value);
// The same into `m`, which may hold another value's measurement before: false when the
// value is none (`m` is then unspecified). Quicker for many values one after the other.
bool read_measure(std::string_view value, Measure& m);

// A measurement's numbers as whole numbers, when every one of them is whole and fits in 64
// bits ("-0" is 0, a clock its seconds): how many were written to `out`, 0 when not.
int wholes_of(const Measure& m, int64_t out[2]);

// A whole number as Measure::put writes it.
void put_whole(int64_t n, std::string& out);

// The texts that stand for no value: "Not Reported" (the label was not in the modem's
// answer), "No data returned" (nubo's word for an empty answer) and an empty value.
bool no_value(std::string_view value);

// The type of a label's column, from all of its values in the selection: numeric when every
// value is a measurement of the same shape and unit or stands for no value, and at least
// one is a measurement; text otherwise, so that nothing the modem said is dropped. Values
// in two units ("12 ms", "1 s") make a text column.
class ColumnType {
  public:
    enum class Kind : uint8_t { text, number, pair, clock };

    void add(std::string_view value);
    // The same for a value already read: `m` is its measurement, or null when it has none
    // (and does not stand for no value).
    void add(const Measure* m);
    // The type of this column's values and then `later`'s, as if they had been added one
    // by one.
    void merge(const ColumnType& later);
    // Whether values still need reading: false once the column is text.
    bool open() const { return state_ != State::text; }
    // No type: every value stays text.
    void make_text() { state_ = State::text; }

    Kind kind() const;
    bool numeric() const { return kind() != Kind::text; }
    bool integer() const { return integer_; }
    const std::string& unit() const { return unit_; }
    // Whether every number would come back exactly from a 64-bit integer (a column of
    // whole numbers) or a double (one of up to 15 digits).
    bool fits_binary() const { return integer_ ? !wide_ : digits_ <= kDoubleDigits; }
    static constexpr size_t kDoubleDigits = 15;

  private:
    enum class State : uint8_t { unseen, typed, text };
    State state_ = State::unseen;
    Measure::Shape shape_ = Measure::Shape::number;
    void note_width(const Measure& m);

    bool integer_ = true;
    bool wide_ = false;  // a whole number past 64 bits
    size_t digits_ = 0;  // the most digits of a number
    std::string unit_;
};

// "number", "pair", "duration" or "text".
std::string_view kind_name(ColumnType::Kind kind);

// The column names of a label: the label itself for text; the label and its unit for a
// number, "Receive Level (dBm)", "Call Duration (s)"; two for a pair, "Connect Rate (Tx)"
// and "Connect Rate (Rx)" when the label ends in "(X/Y)", else "LABEL 1" and "LABEL 2".
// `with_unit` false leaves the unit out.
std::vector<std::string> column_names(const std::string& label, const ColumnType& type,
                                      bool with_unit = true);

}  // namespace nubolog
