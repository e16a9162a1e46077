#include "containers/sort_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace quillon {
namespace {

// The radix order must be std::sort's for every kind of id set: below and above the length where the radix passes start, negative
// ids and the extremes (the sign bit), duplicates, ids that vary in one digit's bits
// (one pass), below 2^22 (two), in all 32 bits (three), in a few bits far apart (a
// digit between them that needs no pass), and ids close together far from 0.
TEST(SortIds, GivesTheOrderOfAComparisonSort) {
    struct Case {
        const char* name;
        int n;
        int (*draw)(std::mt19937&);
    };
    const Case cases[] = {
        {"empty", 0, [](std::mt19937& g) { return static_cast<int>(g()); }},
        {"one", 1, [](std::mt19937& g) { return static_cast<int>(g()); }},
        {"short", 255, [](std::mt19937& g) { return static_cast<int>(g()); }},
        {"first radix length", 256, [](std::mt19937& g) { return static_cast<int>(g()); }},
        {"any int", 5000, [](std::mt19937& g) { return static_cast<int>(g()); }},
        {"small ids", 5000, [](std::mt19937& g) { return static_cast<int>(g() % 100000); }},
        {"all equal", 3000, [](std::mt19937&) { return 7; }},
        {"extremes and neighbours",
         3000,
         [](std::mt19937& g) {
             const int v[] = {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX, 0x00FFFFFF, 0x01000000};
             return v[g() % 9];
         }},
        {"negative, one high byte", 4000, [](std::mt19937& g) { return -static_cast<int>(g() % 65536) - 1; }},
        {"one digit apart (one pass)", 3000, [](std::mt19937& g) { return static_cast<int>(g() % 2048) << 11; }},
        {"below 2^22 (two passes)", 3000, [](std::mt19937& g) { return static_cast<int>(g() % (1 << 22)); }},
        {"a window of a million ids", 9594, [](std::mt19937& g) { return static_cast<int>(g() % 1000000); }},
        {"bits 0 and 31 only", 3000,
         [](std::mt19937& g) { return static_cast<int>((g() & 1u) | ((g() & 1u) << 31)); }},
        {"close together, high", 2000, [](std::mt19937& g) { return 0x12340000 + static_cast<int>(g() % 1500); }},
        {"close together, across a power of two", 2000,
         [](std::mt19937& g) { return (1 << 24) - 700 + static_cast<int>(g() % 1400); }},
    };
    std::vector<unsigned> scratch;
    std::mt19937 g(3);
    for (const Case& c : cases) {
        std::vector<int> ids(c.n);
        for (int& id : ids) id = c.draw(g);
        std::vector<int> expected = ids;
        std::sort(expected.begin(), expected.end());
        sort_ids(ids.data(), ids.data() + ids.size(), scratch);
        EXPECT_EQ(ids, expected) << c.name;
    }
}

}  // namespace
}  // namespace quillon
