// SPDX-License-Identifier: MIT
// Exact medians in bounded memory: every way a series can go (counted in memory, spilled
// to a file, kept in memory without a file) gives the median of the sorted numbers.
#include "median.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

double reference(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : v[n / 2 - 1] / 2 + v[n / 2] / 2;
}

struct Case {
    std::string name;
    std::vector<double> numbers;
};

std::vector<Case> cases() {
    std::mt19937_64 rng(7);
    std::vector<Case> out;
    auto make = [&](std::string name, size_t n, auto draw) {
        Case c{std::move(name), {}};
        for (size_t i = 0; i < n; ++i) c.numbers.push_back(draw(i));
        out.push_back(std::move(c));
    };
    make("one number", 1, [](size_t) { return 42.0; });
    make("few distinct, even count", 1000, [&](size_t) { return double(rng() % 41) - 20; });
    make("few distinct, odd count", 1001, [&](size_t) { return double(rng() % 7) * 0.5; });
    make("all the same", 50000, [](size_t) { return 3429.0; });
    make("many distinct integers", 66667, [&](size_t) { return double(1000 + rng() % 9000000); });
    make("rising, as times are", 30000, [](size_t i) { return double(i); });
    make("falling, negative and zero", 30001,
         [](size_t i) { return i == 7 ? -0.0 : -double(i) / 8; });
    // Most numbers in one narrow range, a few far out: the narrowing needs several passes.
    make("a dense cluster and outliers", 200001, [&](size_t i) {
        if (i % 1000 == 0) return (i % 2000 ? 1e300 : -1e300) / double(1 + rng() % 100);
        return 1.0 + double(rng() % 100000) * 1e-12;
    });
    make("spanning every magnitude", 20000,
         [&](size_t) { return std::ldexp(double(rng() % 1000), int(rng() % 2000) - 1000); });
    // The counts in memory until the 1025th distinct number, then the spill.
    make("distinct past the limit late", 100000,
         [](size_t i) { return i < 90000 ? double(i % 10) : double(i); });
    return out;
}

TEST(Medians, EqualTheSortedMedianWhateverWayTheSeriesGoes) {
    const std::vector<Case> all = cases();
    for (bool use_file : {true, false}) {
        nubolog::Medians m;
        m.set_use_file(use_file);
        // All series side by side, their numbers interleaved as a log's labels are.
        std::vector<uint32_t> ids;
        for (size_t k = 0; k < all.size(); ++k) ids.push_back(m.add_series());
        uint32_t empty = m.add_series();
        size_t longest = 0;
        for (const Case& c : all) longest = std::max(longest, c.numbers.size());
        for (size_t i = 0; i < longest; ++i)
            for (size_t k = 0; k < all.size(); ++k)
                if (i < all[k].numbers.size()) m.add(ids[k], all[k].numbers[i]);
        std::vector<std::optional<double>> got = m.finish();
        for (size_t k = 0; k < all.size(); ++k) {
            SCOPED_TRACE(all[k].name + (use_file ? ", spilled to a file" : ", in memory"));
            ASSERT_TRUE(got[ids[k]].has_value());
            EXPECT_EQ(*got[ids[k]], reference(all[k].numbers));
            EXPECT_EQ(m.count(ids[k]), all[k].numbers.size());
        }
        EXPECT_FALSE(got[empty].has_value());
        // Each pass narrows a range of 64-bit keys by 12 bits or keeps it whole.
        EXPECT_GE(m.passes(), 2);
        EXPECT_LE(m.passes(), 7);
    }
}

// Many series side by side: a thousand labels on two ports with a hundred distinct numbers
// each are counted in memory, without a pass over a spill; series with many distinct numbers,
// more than are looked for at once, are found a few at a time and stay exact.
TEST(Medians, ManySeriesStayExact) {
    struct Shape {
        std::string name;
        size_t series, numbers, distinct;
        bool spilled;
    };
    for (const Shape& shape :
         {Shape{"2000 series of 91 numbers", 2000, 300, 91, false},
          Shape{"100 series past the distinct limit", 100, 3000, 2000, true}}) {
        SCOPED_TRACE(shape.name);
        std::mt19937_64 rng(11);
        nubolog::Medians m;
        std::vector<std::vector<double>> numbers(shape.series);
        std::vector<uint32_t> ids;
        for (size_t k = 0; k < shape.series; ++k) ids.push_back(m.add_series());
        for (size_t i = 0; i < shape.numbers; ++i) {
            for (size_t k = 0; k < shape.series; ++k) {
                double v = double(rng() % shape.distinct) - double(k % 45);
                numbers[k].push_back(v);
                m.add(ids[k], v);
            }
        }
        std::vector<std::optional<double>> got = m.finish();
        for (size_t k = 0; k < shape.series; ++k) {
            ASSERT_TRUE(got[ids[k]].has_value()) << k;
            EXPECT_EQ(*got[ids[k]], reference(numbers[k])) << k;
        }
        if (shape.spilled)
            EXPECT_GT(m.passes(), 0);
        else
            EXPECT_EQ(m.passes(), 0) << "counted in memory";
    }
}

TEST(Medians, OrderKeysSortAsTheNumbers) {
    const double v[] = {-INFINITY, -1e300, -2.5, -1e-300, 0.0, 1e-300, 1, 2.5, 1e300, INFINITY};
    for (size_t i = 0; i + 1 < std::size(v); ++i) {
        EXPECT_LT(nubolog::order_key(v[i]), nubolog::order_key(v[i + 1])) << v[i];
        EXPECT_EQ(nubolog::from_order_key(nubolog::order_key(v[i])), v[i]);
    }
    EXPECT_EQ(nubolog::order_key(-0.0), nubolog::order_key(0.0));
}

}  // namespace
