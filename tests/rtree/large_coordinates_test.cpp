// Insertion with huge areas: 2-d coordinates near 1e11 and 6-d data, whose node areas
// and enlargements pass 1e20. Every descent must still take the slot with the smallest
// key, and the trees must serve windows as well as those of the same data at a small scale.
#include <gtest/gtest.h>

#include <tuple>

#include "geometry/mbr.h"
#include "tree_fixture.h"

namespace quillon {
namespace {

using namespace testing_support;

// n rectangles in [0, space)^d with sides up to max_side, every coordinate scaled by scale.
std::vector<Object> scaled_objects(unsigned seed, int n, int d, float space, float max_side, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, space), side(0.0f, max_side);
    std::vector<Object> out;
    for (int i = 0; i < n; i++) {
        Object o{i + 1, std::vector<float>(2 * d)};
        for (int k = 0; k < d; k++) {
            const float low = pos(rng);
            o.mbr[2 * k] = low * scale;
            o.mbr[2 * k + 1] = (low + side(rng)) * scale;
        }
        out.push_back(std::move(o));
    }
    return out;
}

bool contains(const float* outer, const float* inner, int d) {
    for (int k = 0; k < d; k++)
        if (!(outer[2 * k] <= inner[2 * k] && inner[2 * k + 1] <= outer[2 * k + 1])) return false;
    return true;
}

// The slot an entry with MBR x must descend into, straight from the criteria: the
// containing entry of least area, else the least (overlap enlargement, area
// enlargement, area) just above the data level and the least (area enlargement, area)
// higher up, compared as tuples; the first slot wins ties.
int expected_slot(const RTNode& node, const float* x) {
    const int d = node.dimension;
    const int n = node.entry_count;
    using Key = std::tuple<float, float, float>;
    std::vector<Key> containing, keys;
    std::vector<int> containing_slot;
    std::vector<float> u(2 * d);
    for (int i = 0; i < n; i++) {
        const float* e = node.entries[i].mbr;
        if (contains(e, x, d)) {
            containing.emplace_back(area(d, e), 0.0f, 0.0f);
            containing_slot.push_back(i);
        }
        enlarge(d, u.data(), x, e);
        const float area_i = area(d, e);
        const float enl = area(d, u.data()) - area_i;
        float with = 0.0f, without = 0.0f;
        for (int j = 0; j < n; j++) {
            if (j == i) continue;
            with += overlap(d, u.data(), node.entries[j].mbr);
            without += overlap(d, e, node.entries[j].mbr);
        }
        keys.emplace_back(node.level == 1 ? with - without : 0.0f, enl, area_i);
    }
    if (!containing.empty())
        return containing_slot[std::min_element(containing.begin(), containing.end()) - containing.begin()];
    return static_cast<int>(std::min_element(keys.begin(), keys.end()) - keys.begin());
}

// Inserts the objects one by one; before each insertion checks choose_subtree against
// expected_slot on every directory node of the descent. Returns how many of the checked
// choices at level 2 or higher took an entry whose area passes 1e20.
int insert_checking_descents(RTree& tree, const std::vector<Object>& objects) {
    int huge_upper_choices = 0;
    for (const Object& o : objects) {
        std::unique_ptr<RTNode> node = tree.read_node(tree.root);
        while (node->level > 0) {
            const int expected = expected_slot(*node, o.mbr.data());
            EXPECT_EQ(node->choose_subtree(o.mbr.data()), expected) << "object " << o.id << " at block " << node->block;
            node->mark_clean();  // nothing changed; leave the block as it is
            if (node->level >= 2 && area(tree.dimension, node->entries[expected].mbr) > 1e20f) huge_upper_choices++;
            const int child = node->entries[expected].child;
            node = tree.read_node(child, node->level - 1);
        }
        node.reset();
        tree.insert(make_entry(o));
    }
    return huge_upper_choices;
}

struct WindowCosts {
    std::vector<int> io;
    std::vector<std::vector<int>> ids;
    double average() const {
        double sum = 0;
        for (int v : io) sum += v;
        return io.empty() ? 0.0 : sum / io.size();
    }
};

WindowCosts window_costs(RTree& tree, Cache& cache, unsigned seed, int d, float space, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, space), side(0.0f, space / 20);
    WindowCosts costs;
    std::vector<float> window(2 * d);
    for (int q = 0; q < 300; q++) {
        for (int k = 0; k < d; k++) {
            const float low = pos(rng);
            window[2 * k] = low * scale;
            window[2 * k + 1] = (low + side(rng)) * scale;
        }
        const int before = cache.page_faults();
        costs.ids.push_back(tree_range(tree, window.data()));
        costs.io.push_back(cache.page_faults() - before);
    }
    return costs;
}

struct ScaleCase {
    const char* name;
    int d;
    int block_length;
    int n;
    float space;
    float max_side;
    float small_scale;  // keeps every area below 1e20
    float large_scale;  // takes node areas past 1e20
    bool exact;         // both scales are powers of two: the trees must agree exactly
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class LargeCoordinates : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(LargeCoordinates, EveryDescentTakesTheSmallestKeyAndWindowsCostWhatTheySmallScaleCost) {
    const ScaleCase& c = GetParam();
    ScratchDir dir;
    WindowCosts costs[2];
    for (int s = 0; s < 2; s++) {
        const float scale = s == 0 ? c.small_scale : c.large_scale;
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const std::vector<Object> objects = scaled_objects(77, c.n, c.d, c.space, c.max_side, scale);
        Cache cache(0, c.block_length);
        RTree tree(dir.file(std::to_string(s)).c_str(), c.block_length, &cache, c.d);
        const int huge = insert_checking_descents(tree, objects);
        if (s == 1) {
            EXPECT_GT(huge, 0) << "the large scale must reach areas above 1e20 at level 2 or higher";
        }
        EXPECT_EQ(checked(tree), "");
        costs[s] = window_costs(tree, cache, 78, c.d, c.space, scale);
    }
    if (c.exact) {
        // Scaling by a power of two changes no comparison: the same tree, the same reads.
        EXPECT_EQ(costs[1].io, costs[0].io);
        EXPECT_EQ(costs[1].ids, costs[0].ids);
    } else {
        EXPECT_NEAR(costs[1].average(), costs[0].average(), 0.15 * costs[0].average());
    }
}

INSTANTIATE_TEST_SUITE_P(
    ScaledData, LargeCoordinates,
    ::testing::Values(
        // 2-d, 2^37 (about 1.4e11) against 1: exact scaling.
        ScaleCase{"two_d_pow2", 2, 256, 2000, 10000.0f, 10.0f, 1.0f, 137438953472.0f, true},
        // 2-d, 1e7 (coordinates near 1e11) against 1: rounding differs, costs stay close.
        ScaleCase{"two_d_1e7", 2, 256, 2000, 10000.0f, 10.0f, 1.0f, 1e7f, false},
        // 6-d on [0, 8192) against the same data scaled down by 2^7.
        ScaleCase{"six_d", 6, 512, 800, 8192.0f, 64.0f, 0.0078125f, 1.0f, true},
        // 8-d on [0, 8192) against the same data scaled down by 2^9.
        ScaleCase{"eight_d", 8, 1024, 800, 8192.0f, 64.0f, 0.001953125f, 1.0f, true}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

// The split's margin sums, overlaps and dead spaces pass 1e20 when the coordinates are
// scaled by 2^49 (areas stay within the float range); scaling by a power of two changes no comparison, so the split must
// choose the same axis and distribution as for the unscaled rectangles.
TEST(LargeCoordinateSplit, ScalingByAPowerOfTwoChangesNoChoice) {
    struct Case {
        const char* name;
        float x_extent, y_extent;  // elongated along either axis, so each axis gets chosen
        float max_side;
    } cases[] = {{"wide", 10000.0f, 100.0f, 300.0f}, {"tall", 100.0f, 10000.0f, 300.0f},
                 {"overlapping", 200.0f, 200.0f, 150.0f}};
    const float scale = 562949953421312.0f;  // 2^49
    ScratchDir dir;
    RTree tree(dir.file("split").c_str(), 1024, nullptr, 2);
    RTNode node(&tree);
    const int n = tree.get_capacity() - 1;
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 5; seed++) {
            SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> x(0.0f, c.x_extent), y(0.0f, c.y_extent), side(0.0f, c.max_side);
            std::vector<std::vector<float>> small, large;
            for (int i = 0; i < n; i++) {
                const float x0 = x(rng), y0 = y(rng);
                small.push_back({x0, x0 + side(rng), y0, y0 + side(rng)});
                large.push_back(small.back());
                for (float& v : large.back()) v *= scale;
            }
            std::vector<const float*> small_mbrs, large_mbrs;
            for (int i = 0; i < n; i++) {
                small_mbrs.push_back(small[i].data());
                large_mbrs.push_back(large[i].data());
            }
            std::vector<int> small_order, large_order;
            const int small_size = node.split_distribution(small_mbrs.data(), n, small_order);
            const int large_size = node.split_distribution(large_mbrs.data(), n, large_order);
            EXPECT_EQ(large_size, small_size);
            EXPECT_EQ(large_order, small_order);
        }
    }
}

}  // namespace
}  // namespace quillon
