// Packed trees: the packing orders, node fill, validity, exact answers and updates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rtree/pack_order.h"
#include "storage/cache.h"
#include "tree_fixture.h"

namespace quillon {
namespace {

using namespace testing_support;

// Checks bulk loading of R-trees against hand-worked packing orders and node sizes, and against
// brute-force range answers. Object lists are flattened here into the two parallel arrays that
// PackOrder and RTree::pack read: the bounds of all objects end to end, and one id per object. The
// order tests call PackOrder directly, while the tree tests go through pack_objects and then read
// nodes back block by block or run queries. Where stored state matters, the packing tree lives in
// an inner block, so that it is gone before the file is opened again or its bytes are read.
struct Flat {
    std::vector<float> mbrs;
    std::vector<int> ids;
};

// All objects must have the same dimension d, because the flat array records no lengths: the
// bounds of object i are expected at offset 2*d*i.
Flat flatten(const std::vector<Object>& objects) {
    Flat f;
    for (const Object& o : objects) {
        f.mbrs.insert(f.mbrs.end(), o.mbr.begin(), o.mbr.end());
        f.ids.push_back(o.id);
    }
    return f;
}

// The arrays live only for this call, so pack must be done with them when it returns.
void pack_objects(RTree& tree, const std::vector<Object>& objects, PackMethod method, double fill = 1.0) {
    Flat f = flatten(objects);
    tree.pack(f.mbrs.data(), f.ids.data(), static_cast<int>(objects.size()), method, fill);
}

// Any method other than str is labelled hilbert, so a further PackMethod needs its own branch
// here.
const char* name_of(PackMethod m) { return m == PackMethod::str ? "str" : "hilbert"; }

// Entry counts of the nodes of one level, in file order (packing writes each level in order).
std::vector<int> level_sizes(RTree& tree, int level) {
    std::vector<int> sizes;
    // Reads each block number below the block count as a node, so it needs a file in which all of
    // these are nodes, as after packing a new tree. Leaves are level 0.
    for (int b = 0; b < tree.owner_file().get_block_count(); b++) {
        std::unique_ptr<RTNode> node = tree.read_node(b);
        if (node->level == level) sizes.push_back(node->entry_count);
    }
    return sizes;
}

// Points (zero-sized rectangles) at the given centres.
std::vector<Object> points(const std::vector<std::pair<float, float>>& xy) {
    std::vector<Object> out;
    // Low equals high in both dimensions, so the centre is the given coordinate itself. The id is
    // the position in xy.
    for (size_t i = 0; i < xy.size(); i++)
        out.push_back({static_cast<int>(i), {xy[i].first, xy[i].first, xy[i].second, xy[i].second}});
    return out;
}

TEST(PackOrder, StrCutsSlabsOfWholeNodesThenSortsEachSlabByTheNextDimension) {
    // 8 points, 2 per node: 4 nodes, 2 slabs of 2 nodes (4 points) along x, each by y.
    std::vector<Object> pts = points({{7, 0}, {0, 3}, {1, 1}, {6, 2}, {2, 0}, {5, 5}, {3, 2}, {4, 1}});
    Flat f = flatten(pts);
    PackOrder order;
    std::vector<int> got;
    // The result holds positions in the input. In the first slab the y values of 4, 2, 6 and 1 are
    // 0, 1, 2 and 3; in the second those of 0, 7, 3 and 5 are 0, 1, 2 and 5.
    order.str(f.mbrs.data(), 8, 2, 2, got);
    // By x: 1(0) 2(1) 4(2) 6(3) | 7(4) 5(5) 3(6) 0(7); by y within each slab.
    EXPECT_EQ(got, (std::vector<int>{4, 2, 6, 1, 0, 7, 3, 5}));
    // Equal centres keep their input order.
    std::vector<Object> same = points({{1, 1}, {1, 1}, {1, 1}});
    f = flatten(same);
    // The vector still holds eight positions from the first call, so this also requires str to
    // replace its contents instead of appending.
    order.str(f.mbrs.data(), 3, 2, 2, got);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    order.hilbert(f.mbrs.data(), 3, 2, got);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(PackOrder, HilbertVisitsAGridOfCentresCellByNeighbouringCell) {
    // A 16 x 16 grid, shuffled: the curve must step from each cell to an adjacent one.
    std::vector<std::pair<float, float>> xy;
    for (int x = 0; x < 16; x++)
        for (int y = 0; y < 16; y++) xy.push_back({x * 10.0f, y * 10.0f});
    // The fixed seed makes a failure repeatable, and the shuffle keeps the input order from
    // helping.
    std::shuffle(xy.begin(), xy.end(), std::mt19937(4));
    std::vector<Object> pts = points(xy);
    Flat f = flatten(pts);
    PackOrder order;
    std::vector<int> got;
    order.hilbert(f.mbrs.data(), static_cast<int>(pts.size()), 2, got);
    // A short or empty result would let the loop below pass after few steps or none, so the size
    // is settled first.
    ASSERT_EQ(got.size(), pts.size());
    for (size_t i = 1; i < got.size(); i++) {
        const auto& a = xy[got[i - 1]];
        const auto& b = xy[got[i]];
        // A step to a side neighbour changes one coordinate by 10. A diagonal step would sum to 20
        // and a repeated cell to 0. The coordinates are small multiples of 10, which floats hold
        // exactly, so the comparison needs no tolerance.
        EXPECT_EQ(std::fabs(a.first - b.first) + std::fabs(a.second - b.second), 10.0f) << "step " << i;
    }
}

// The expected root is the smallest r of at least 1 with r^k >= n, so n = 0 still gives 1. For 28
// and k = 3, 3^3 = 27 is too small and the root is 4. For 2147483647 and k = 2, 46340^2 =
// 2147395600 falls short and 46341 is the answer, a case where the square no longer fits in a
// 32-bit int.
TEST(PackOrder, CeilRoot) {
    struct Case {
        long long n;
        int k;
        long long root;
    } cases[] = {{0, 2, 1}, {1, 3, 1}, {2, 2, 2}, {4, 2, 2}, {5, 2, 3}, {27, 3, 3}, {28, 3, 4},
                 {2147483647LL, 1, 2147483647LL}, {2147483647LL, 2, 46341}, {1LL << 40, 40, 2}};
    for (const Case& c : cases) EXPECT_EQ(ceil_root(c.n, c.k), c.root) << c.n << " " << c.k;
}

TEST(RTreePack, NodesAreFullExceptAsTheFillAndTheLastNodesMinimumAllow) {
    // Block 1024, d = 2: capacity 50, so at most 48 entries at rest and at least 20.
    struct Case {
        int n;
        double fill;
        // Expected leaf sizes in file order. For 149 objects at fill 1, three nodes of 48 leave 5,
        // which is 15 short of the minimum of 20; the neighbour gives 15 and keeps 33. For 60 at
        // fill 0.75, nodes aim at 36 and the remaining 24 are enough to stand alone.
        std::vector<int> leaves;
    } cases[] = {
        {48, 1.0, {48}},
        {49, 1.0, {29, 20}},  // the last node takes 19 from its neighbour
        {149, 1.0, {48, 48, 33, 20}},
        {192, 1.0, {48, 48, 48, 48}},
        {100, 0.5, {24, 24, 24, 28}},  // 4 left over join the neighbour, which cannot spare 16
        {60, 0.75, {36, 24}},
        {45, 0.1, {20, 25}},  // below the minimum: nodes of 20, the last 5 join their neighbour
        {25, 0.1, {25}},
    };
    // Node sizes follow from the count and the fill, not from the order of the objects, so both
    // methods share one table.
    for (PackMethod method : {PackMethod::str, PackMethod::hilbert}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(method)) + " n " + std::to_string(c.n) + " fill " +
                         std::to_string(c.fill));
            ScratchDir dir;
            RTree tree(dir.file("t").c_str(), 1024, nullptr, 2);
            pack_objects(tree, random_objects(7, c.n, 2), method, c.fill);
            EXPECT_EQ(level_sizes(tree, 0), c.leaves);
            // The tree's own counter must agree with the leaves found in the file.
            EXPECT_EQ(tree.data_node_count, static_cast<int>(c.leaves.size()));
            EXPECT_EQ(checked(tree), "");
        }
    }
}

TEST(RTreePack, UpperLevelsFollowTheSameRule) {
    // Block 256, d = 2: capacity 12, at most 10 entries at rest, at least 5.
    ScratchDir dir;
    RTree tree(dir.file("t").c_str(), 256, nullptr, 2);
    pack_objects(tree, random_objects(3, 1003, 2), PackMethod::str);
    // 1003 = 100 * 10 + 3: 99 leaves of 10, then 8 and 5; 101 leaves -> 9 of 10, 6, 5;
    // 11 -> 6 and 5; 2 -> the root.
    EXPECT_EQ(level_sizes(tree, 0).size(), 101u);
    EXPECT_EQ(level_sizes(tree, 1), (std::vector<int>{10, 10, 10, 10, 10, 10, 10, 10, 10, 6, 5}));
    EXPECT_EQ(level_sizes(tree, 2), (std::vector<int>{6, 5}));
    EXPECT_EQ(level_sizes(tree, 3), (std::vector<int>{2}));
    // The levels above the leaves have 11, 2 and 1 nodes.
    EXPECT_EQ(tree.internal_node_count, 14);
    EXPECT_FALSE(tree.root_is_data_node);
    // Levels are written from the leaves upwards, so the root comes last in the file.
    EXPECT_EQ(tree.root, tree.owner_file().get_block_count() - 1);
    EXPECT_EQ(checked(tree), "");
}

TEST(RTreePack, ValidAtEveryBlockLengthAndDimensionAndAnswersWindowsExactly) {
    struct Case {
        int block_length;
        int d;
        int n;
        double fill;
    } cases[] = {{128, 2, 700, 1.0}, {256, 1, 900, 1.0}, {256, 3, 800, 0.7}, {256, 5, 300, 1.0},
                 {1024, 2, 5000, 1.0}, {1024, 2, 5000, 0.6}, {512, 4, 2000, 0.9}, {128, 2, 1, 1.0}};
    for (PackMethod method : {PackMethod::str, PackMethod::hilbert}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(method)) + " block " + std::to_string(c.block_length) + " d " +
                         std::to_string(c.d) + " n " + std::to_string(c.n));
            ScratchDir dir;
            // Declared outside the inner block because both trees use it in turn, and it has to
            // outlive them.
            Cache cache(0, c.block_length);
            // The seed depends on block length and dimension only, so the two cases of 5000
            // objects pack the same rectangles at different fills.
            std::vector<Object> objects = random_objects(c.block_length + c.d, c.n, c.d, 30.0f);
            {
                RTree tree(dir.file("t").c_str(), c.block_length, &cache, c.d);
                pack_objects(tree, objects, method, c.fill);
                EXPECT_EQ(tree.data_count, c.n);
            }
            // No dimension is passed this time: it has to come from the file.
            RTree tree(dir.file("t").c_str(), &cache);  // as stored
            EXPECT_EQ(checked(tree), "");
            // Seeded by the object count, so both methods are asked the same windows.
            std::mt19937 rng(c.n);
            std::uniform_real_distribution<float> pos(0, 1000), side(0, 200);
            std::vector<float> window(2 * c.d);
            for (int q = 0; q < 30; q++) {
                for (int k = 0; k < c.d; k++) {
                    window[2 * k] = pos(rng);
                    // The side is never negative, so low cannot exceed high; windows may reach
                    // past 1000, as the objects do.
                    window[2 * k + 1] = window[2 * k] + side(rng);
                }
                // Both sides are sorted id lists with duplicates kept, so a missing, extra or
                // doubly reported object shows up.
                EXPECT_EQ(tree_range(tree, window.data()), brute_range(objects, window.data()));
            }
        }
    }
}

TEST(RTreePack, InsertionAndDeletionOnAPackedTreeKeepItValid) {
    for (PackMethod method : {PackMethod::str, PackMethod::hilbert}) {
        SCOPED_TRACE(name_of(method));
        ScratchDir dir;
        std::vector<Object> objects = random_objects(21, 600, 2);
        {
            RTree tree(dir.file("t").c_str(), 256, nullptr, 2);
            pack_objects(tree, objects, method);
        }
        RTree tree(dir.file("t").c_str(), nullptr);
        // Full nodes: the first insertions split or reinsert at once.
        std::vector<Object> more = random_objects(22, 150, 2, 20.0f, 1001);
        // The new ids start at 1001, clear of the packed ids 1 to 600, so an id names one object
        // throughout.
        for (const Object& o : more) {
            tree.insert(make_entry(o));
            objects.push_back(o);
        }
        EXPECT_EQ(checked(tree), "");
        // Deletes the 150 even positions below 300, all from the packed part. The inserted objects
        // sit at positions 600 to 749 and stay, which leaves 750 - 150 = 600.
        for (int i = 0; i < 300; i += 2) {
            // The entry is built anew from the id and bounds, so deletion has to find the stored
            // one by its values.
            ASSERT_TRUE(tree.delete_entry(*make_entry(objects[i])));
        }
        EXPECT_EQ(checked(tree), "");
        std::vector<Object> kept;
        for (size_t i = 0; i < objects.size(); i++)
            if (i >= 300 || i % 2 == 1) kept.push_back(objects[i]);
        // Coordinates lie between 0 and about 1020, so this window covers every object.
        float all[4] = {-1, 2000, -1, 2000};
        EXPECT_EQ(tree_range(tree, all), brute_range(kept, all));
        EXPECT_EQ(tree.data_count, static_cast<int>(kept.size()));
    }
}

TEST(RTreePack, SameObjectsGiveTheSameFileInAnyInputOrderWithOrWithoutACache) {
    std::vector<Object> objects = random_objects(31, 3000, 3);
    std::vector<Object> shuffled = objects;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(32));
    for (PackMethod method : {PackMethod::str, PackMethod::hilbert}) {
        SCOPED_TRACE(name_of(method));
        ScratchDir dir;
        {
            RTree tree(dir.file("a").c_str(), 512, nullptr, 3);
            pack_objects(tree, objects, method, 0.8);
        }
        {
            Cache cache(5, 512);
            // A cache of 5 blocks is far smaller than the tree, so blocks have to leave it while
            // packing is under way.
            RTree tree(dir.file("b").c_str(), 512, &cache, 3);
            pack_objects(tree, shuffled, method, 0.8);
        }
        // Both trees are gone by now, so anything still held in the cache or in memory has reached
        // the files.
        EXPECT_EQ(file_bytes(dir.file("a")), file_bytes(dir.file("b")));
    }
}

TEST(RTreePack, EmptyInputLeavesTheEmptyTreeWhichPacksLater) {
    ScratchDir dir;
    {
        RTree tree(dir.file("t").c_str(), 256, nullptr, 2);
        // With a count of 0 the null arrays must not be read.
        tree.pack(nullptr, nullptr, 0, PackMethod::hilbert);
    }
    {
        RTree tree(dir.file("t").c_str(), nullptr);
        EXPECT_EQ(tree.data_count, 0);
        // An empty tree still has one data node, its empty root.
        EXPECT_EQ(tree.data_node_count, 1);
        EXPECT_EQ(checked(tree), "");
    }
    // A stored empty tree, opened again behind a cache that has read its root, packs too.
    std::vector<Object> objects = random_objects(5, 120, 2);
    {
        Cache cache(4, 256);
        RTree tree(dir.file("t").c_str(), &cache);
        float all[4] = {-1, 2000, -1, 2000};
        // This query makes the cache read the empty root. If packing left that copy in use, the
        // query after it would miss objects.
        EXPECT_EQ(tree_range(tree, all), std::vector<int>());
        pack_objects(tree, objects, PackMethod::str);
        EXPECT_EQ(tree_range(tree, all), brute_range(objects, all));
    }
    // Opened without a cache, so the check sees what is in the file.
    RTree tree(dir.file("t").c_str(), nullptr);
    EXPECT_EQ(checked(tree), "");
    EXPECT_EQ(tree.data_count, 120);
}

TEST(RTreePackFailure, RefusesAFilledTreeABadFillAndBadRectanglesAndChangesNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int already;  // objects inserted before
        double fill;
        // Bounds of the second object; the first one is valid in every case.
        std::vector<float> mbr;
        // A regular expression, hence the escaped dots and brackets. The allowed fill excludes 0
        // and includes 1.
        const char* message;
    } cases[] = {
        {"filled", 1, 1.0, {0, 1, 0, 1}, "^RTree::pack: the tree in .* is not new and empty\n$"},
        {"fill 0", 0, 0.0, {0, 1, 0, 1}, "^RTree::pack: the fill 0\\.000000 is not in \\(0, 1]\n$"},
        {"fill above 1", 0, 1.5, {0, 1, 0, 1}, "^RTree::pack: the fill 1\\.500000 is not in \\(0, 1]\n$"},
        {"NaN", 0, 1.0, {0, 1, nan, 1},
         "^RTree::pack: object 2 \\(id 8\\): a coordinate of dimension 1 is not finite\n$"},
        {"inverted", 0, 1.0, {2, 1, 0, 1}, "^RTree::pack: object 2 \\(id 8\\): low exceeds high in dimension 0\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = dir.file("t");
        {
            RTree tree(path.c_str(), 256, nullptr, 2);
            insert_all(tree, random_objects(1, c.already, 2));
            // The bad rectangle comes second, so the check must look past the first object. The
            // message counts objects from 1 and gives the id, here object 2 with id 8.
            std::vector<float> mbrs = {0, 1, 0, 1};
            mbrs.insert(mbrs.end(), c.mbr.begin(), c.mbr.end());
            int ids[2] = {7, 8};
            EXPECT_TRUE(throws_error([&] { tree.pack(mbrs.data(), ids, 2, PackMethod::str, c.fill); },
                                     ErrorKind::bad_argument, c.message));
            // A refused argument must not put the tree into its failed state, unlike an error in
            // the middle of a change.
            EXPECT_FALSE(tree.failed());
            EXPECT_EQ(tree.data_count, c.already);
        }
        // Opening the file again shows that the refusal left the stored tree alone as well.
        RTree tree(path.c_str(), nullptr);
        EXPECT_EQ(tree.data_count, c.already);
        EXPECT_EQ(checked(tree), "");
    }
}

}  // namespace
}  // namespace quillon
