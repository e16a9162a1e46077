// The Hilbert key: a walk through every cell of a grid, one neighbouring cell at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "geometry/hilbert.h"

namespace quillon {
namespace {

TEST(HilbertKey, EveryCellOnceEachStepToANeighbour) {
    struct Case {
        int d;
        int bits;
    } cases[] = {{1, 5}, {2, 1}, {2, 4}, {3, 2}, {3, 3}, {4, 2}, {5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("d " + std::to_string(c.d) + " bits " + std::to_string(c.bits));
        const int total_bits = c.d * c.bits;
        const std::uint64_t cells = std::uint64_t{1} << total_bits;
        struct Cell {
            std::uint64_t index;
            std::vector<std::uint32_t> x;
        };
        std::vector<Cell> all;
        for (std::uint64_t n = 0; n < cells; n++) {
            std::vector<std::uint32_t> x(c.d);
            for (int k = 0; k < c.d; k++)
                x[k] = static_cast<std::uint32_t>((n >> (k * c.bits)) & ((1u << c.bits) - 1));
            std::vector<std::uint32_t> work = x;
            std::uint64_t key = 0;
            ASSERT_EQ(hilbert_key_words(c.d, c.bits), 1);
            hilbert_key(work.data(), c.d, c.bits, &key);
            all.push_back({key >> (64 - total_bits), x});
        }
        std::sort(all.begin(), all.end(), [](const Cell& a, const Cell& b) { return a.index < b.index; });
        for (std::uint64_t n = 0; n < cells; n++) ASSERT_EQ(all[n].index, n);
        for (int k = 0; k < c.d; k++) EXPECT_EQ(all[0].x[k], 0u);
        for (std::uint64_t n = 1; n < cells; n++) {
            int steps = 0;
            for (int k = 0; k < c.d; k++)
                steps += std::abs(static_cast<int>(all[n].x[k]) - static_cast<int>(all[n - 1].x[k]));
            ASSERT_EQ(steps, 1) << "between index " << n - 1 << " and " << n;
        }
    }
}

TEST(HilbertKey, WideKeysSpanSeveralWordsMostSignificantFirst) {
    // Three coordinates of 32 bits: 96 bits in two words, the second left-aligned half full.
    EXPECT_EQ(hilbert_key_words(3, 32), 2);
    EXPECT_EQ(hilbert_key_words(2, 32), 1);
    std::uint32_t origin[3] = {0, 0, 0};
    std::uint64_t key[2] = {1, 1};
    hilbert_key(origin, 3, 32, key);
    EXPECT_EQ(key[0], 0u);
    EXPECT_EQ(key[1], 0u);
    // The far corner of the first octant's neighbour order: keys of two points compare
    // as their positions along the curve do, word by word.
    std::uint32_t a[3] = {1, 0, 0}, b[3] = {0x80000000u, 0, 0};
    std::uint64_t ka[2], kb[2];
    hilbert_key(a, 3, 32, ka);
    hilbert_key(b, 3, 32, kb);
    EXPECT_TRUE(ka[0] < kb[0] || (ka[0] == kb[0] && ka[1] < kb[1]));
    EXPECT_EQ(ka[1] & 0xFFFFFFFFu, 0u);  // only the top 32 bits of the second word are used
}

}  // namespace
}  // namespace quillon
