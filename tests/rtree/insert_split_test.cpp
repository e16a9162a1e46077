// Insertion, forced reinsertion, split, header and lifecycle of the tree.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "common/report_lines.h"
#include "storage/coding.h"
#include "tree_fixture.h"

namespace quillon {
namespace {

using namespace testing_support;

Object point(int id, float x, float y) { return Object{id, {x, x, y, y}}; }
Object box(int id, float x0, float x1, float y0, float y1) { return Object{id, {x0, x1, y0, y1}}; }

std::unique_ptr<Entry> entry_of(const Object& o) { return make_entry(o); }

TEST(RTreeInsert, FortyEightFillTheRootAndTheFortyNinthSplitsIt) {
    ScratchDir dir;
    Cache cache(0, 1024);
    RTree tree(dir.file("t").c_str(), 1024, &cache, 2);
    ASSERT_EQ(tree.get_capacity(), 50);
    for (int i = 0; i < 48; i++) tree.insert(entry_of(point(i, float(i), float(i % 7))));
    EXPECT_TRUE(tree.root_is_data_node);
    EXPECT_EQ(tree.data_node_count, 1);
    EXPECT_EQ(tree.internal_node_count, 0);
    tree.insert(entry_of(point(48, 48.0f, 0.0f)));
    EXPECT_FALSE(tree.root_is_data_node);
    EXPECT_EQ(tree.internal_node_count, 1);
    EXPECT_EQ(tree.data_node_count, 2);
    EXPECT_EQ(tree.data_count, 49);
    tree.load_root();
    EXPECT_EQ(root_node_of(tree)->level, 1);
    EXPECT_EQ(root_node_of(tree)->entry_count, 2);
    tree.release_root();
    EXPECT_EQ(checked(tree), "");
}

// The ids of a node's entries, slot by slot.
std::vector<int> slot_ids(const RTNode* n) {
    std::vector<int> ids;
    for (int i = 0; i < n->entry_count; i++) ids.push_back(n->entries[i].child);
    return ids;
}

std::vector<int> range_ids(int from, int to) {
    std::vector<int> ids;
    for (int i = from; i < to; i++) ids.push_back(i);
    return ids;
}

// Drives RTNode::insert on a data node below a (pretended) directory root.
struct LeafBench {
    explicit LeafBench(int block_length) : cache(0, block_length), tree(dir.file("t").c_str(), block_length, &cache, 2) {
        root_node_of(tree)->level = 1;  // the root is not a data node: reinsertion is allowed
        insertion_of(tree).reinserted.assign(2, false);
        leaf.reset(new RTNode(&tree));
        leaf->level = 0;
    }
    ~LeafBench() {
        while (insertion_of(tree).pending_inserts.move_to_first() != nullptr) insertion_of(tree).pending_inserts.erase_current();
        leaf.reset();
        root_node_of(tree)->level = 0;
        insertion_of(tree).reinserted.clear();
    }
    ScratchDir dir;
    Cache cache;
    RTree tree;
    std::unique_ptr<RTNode> leaf;
};

TEST(RTreeInsert, ForcedReinsertionGivesUpTheFarthestThirtyPercent) {
    struct Case {
        int block_length;
        int reinserted;
    };
    for (Case c : {Case{1024, 14}, Case{512, 7}}) {
        SCOPED_TRACE(c.block_length);
        LeafBench b(c.block_length);
        const int n = b.tree.get_capacity() - 1;
        // Points on a line around 0; the farthest from the centre are the ends.
        for (int i = 0; i < n - 1; i++) b.leaf->enter(entry_of(point(i, float(i - (n - 1) / 2), 0.0f)));
        RTNode* sibling = nullptr;
        Overflow r = b.leaf->insert(entry_of(point(n - 1, 1000.0f, 0.0f)), &sibling);
        EXPECT_EQ(r, Overflow::reinsert);
        EXPECT_EQ(sibling, nullptr);
        EXPECT_EQ(b.leaf->entry_count, n - c.reinserted);
        EXPECT_EQ(insertion_of(b.tree).pending_inserts.count(), c.reinserted);
        EXPECT_TRUE(insertion_of(b.tree).reinserted[0]);
        // The list gives the farthest entry back first: the far point at x = 1000.
        EXPECT_EQ(insertion_of(b.tree).pending_inserts.move_to_first()->id, n - 1);
        // Kept entries are in ascending distance from the old centre.
        std::unique_ptr<float[]> cover(new float[4]);
        float center = 0;
        {
            float lo = 1e9f, hi = -1e9f;
            for (int i = 0; i < n - 1; i++) lo = std::min(lo, float(i - (n - 1) / 2)), hi = std::max(hi, float(i - (n - 1) / 2));
            hi = 1000.0f;
            center = (lo + hi) / 2;
        }
        for (int i = 1; i < b.leaf->entry_count; i++)
            EXPECT_LE(std::fabs(b.leaf->entries[i - 1].mbr[0] - center), std::fabs(b.leaf->entries[i].mbr[0] - center));
    }
}

TEST(RTreeInsert, ForcedReinsertionTakesEqualDistancesInSlotOrder) {
    // Capacity 25: the 24th entry overflows the node and 7 entries leave. Corners of
    // [0, 4]^2 in slots 0, 7, 14 and 21 (squared distance 8 from the centre (2, 2)),
    // the points (1, 1), (3, 3), (1, 3), (3, 1) over and over in the other twenty slots
    // (squared distance 2). The cut falls among the twenty equal ones: the seventeen
    // with the lowest slots stay, in slot order, and the last three leave with the
    // corners. The list hands back the farthest first, and equal ones highest slot first.
    LeafBench b(512);
    ASSERT_EQ(b.tree.get_capacity(), 25);
    const float near[4][2] = {{1, 1}, {3, 3}, {1, 3}, {3, 1}};
    const float corner[4][2] = {{0, 0}, {4, 4}, {0, 4}, {4, 0}};
    std::vector<Object> objects;
    for (int i = 0, n = 0; i < 24; i++) {
        const float* at = i % 7 == 0 ? corner[i / 7] : near[n++ % 4];
        objects.push_back(point(i, at[0], at[1]));
    }
    for (int i = 0; i < 23; i++) b.leaf->enter(entry_of(objects[i]));
    RTNode* sibling = nullptr;
    ASSERT_EQ(b.leaf->insert(entry_of(objects[23]), &sibling), Overflow::reinsert);
    EXPECT_EQ(slot_ids(b.leaf.get()), (std::vector<int>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19}));
    std::vector<int> leaving;
    for (ListItem* it = insertion_of(b.tree).pending_inserts.move_to_first(); it != nullptr;
         it = insertion_of(b.tree).pending_inserts.move_to_next())
        leaving.push_back(it->id);
    EXPECT_EQ(leaving, (std::vector<int>{21, 14, 7, 0, 23, 22, 20}));
}

TEST(RTreeInsert, OverflowAfterTheReinsertionSplits) {
    LeafBench b(1024);
    insertion_of(b.tree).reinserted[0] = true;
    for (int i = 0; i < 48; i++) b.leaf->enter(entry_of(point(i, float(i), 0.0f)));
    int nodes_before = b.tree.data_node_count;
    RTNode* sibling = nullptr;
    EXPECT_EQ(b.leaf->insert(entry_of(point(48, 48.0f, 0.0f)), &sibling), Overflow::split);
    ASSERT_NE(sibling, nullptr);
    EXPECT_EQ(b.tree.data_node_count, nodes_before + 1);
    EXPECT_EQ(b.leaf->entry_count + sibling->entry_count, 49);
    EXPECT_GE(std::min(b.leaf->entry_count, sibling->entry_count), 20);
    delete sibling;
}

// Split cases on a full node (capacity 50 unless another block length is given).
struct SplitBench {
    explicit SplitBench(int block_length = 1024)
        : cache(0, block_length), tree(dir.file("t").c_str(), block_length, &cache, 2) {
        node = root_node_of(tree).get();
        sibling.reset(new RTNode(&tree));
        sibling->level = 0;
    }
    void fill(const std::vector<Object>& objects) {
        for (const Object& o : objects) node->enter(entry_of(o));
    }
    std::set<int> ids(RTNode* n) const {
        std::set<int> s;
        for (int i = 0; i < n->entry_count; i++) s.insert(n->entries[i].child);
        return s;
    }
    static std::vector<int> slots(const RTNode* n) { return slot_ids(n); }
    ScratchDir dir;
    Cache cache;
    RTree tree;
    RTNode* node;
    std::unique_ptr<RTNode> sibling;
};

TEST(RTreeSplit, EntriesSpreadAlongXSplitLeftFromRight) {
    SplitBench b;
    std::vector<Object> objects;
    for (int i = 0; i < 49; i++) objects.push_back(box(i, i * 10.0f, i * 10.0f + 1, 0.0f, 1.0f));
    b.fill(objects);
    b.node->split(b.sibling.get());
    float left_max = -1, right_min = 1e9f;
    for (int i = 0; i < b.node->entry_count; i++) left_max = std::max(left_max, b.node->entries[i].mbr[1]);
    for (int i = 0; i < b.sibling->entry_count; i++) right_min = std::min(right_min, b.sibling->entries[i].mbr[0]);
    EXPECT_LT(left_max, right_min);
    EXPECT_GE(b.node->entry_count, 20);
    EXPECT_LE(b.node->entry_count, 29);
    EXPECT_EQ(b.node->entry_count + b.sibling->entry_count, 49);
}

TEST(RTreeSplit, SeparableClustersGiveNoOverlapAndTheLeastDeadSpace) {
    SplitBench b;
    std::vector<Object> objects;
    // 24 objects in a tight cluster on the left, 25 on the right.
    for (int i = 0; i < 24; i++) objects.push_back(box(i, float(i % 5), float(i % 5) + 1, float(i / 5), float(i / 5) + 1));
    for (int i = 0; i < 25; i++)
        objects.push_back(box(100 + i, 500.0f + i % 5, 501.0f + i % 5, float(i / 5), float(i / 5) + 1));
    b.fill(objects);
    b.node->split(b.sibling.get());
    std::set<int> g1 = b.ids(b.node), g2 = b.ids(b.sibling.get());
    bool left_first = g1.count(0) == 1;
    const std::set<int>& left = left_first ? g1 : g2;
    EXPECT_EQ(left.size(), 24u);
    for (int id : left) EXPECT_LT(id, 100);
}

TEST(RTreeSplit, IdenticalRectanglesGiveTheFirstMinimumGroupInSlotOrder) {
    SplitBench b;
    std::vector<Object> objects;
    for (int i = 0; i < 49; i++) objects.push_back(box(i, 1, 2, 3, 4));
    b.fill(objects);
    b.node->split(b.sibling.get());
    EXPECT_EQ(SplitBench::slots(b.node), range_ids(0, 20));
    EXPECT_EQ(SplitBench::slots(b.sibling.get()), range_ids(20, 49));
}

TEST(RTreeSplit, EqualBoundsAreTakenInSlotOrder) {
    // Capacity 25: 24 entries, groups of 10 to 14. Sixteen identical squares at x 0..1
    // and eight at x 10..11 (slots 2, 5, 8, ...), all at y 0..1. Along y every group
    // holds both kinds (margin 12 + 12 per distribution), along x group 1 is a small
    // square (2 + 12), so x is the axis. There every distribution overlaps by 1 and
    // wastes the same space, so the first one wins: the first ten by low bound. They
    // are all equal, and the ten with the lowest slots are taken, in slot order.
    SplitBench b(512);
    ASSERT_EQ(b.tree.get_capacity(), 25);
    std::vector<Object> objects;
    for (int i = 0; i < 24; i++) objects.push_back(i % 3 == 2 ? box(i, 10, 11, 0, 1) : box(i, 0, 1, 0, 1));
    b.fill(objects);
    b.node->split(b.sibling.get());
    EXPECT_EQ(SplitBench::slots(b.node), (std::vector<int>{0, 1, 3, 4, 6, 7, 9, 10, 12, 13}));
    EXPECT_EQ(SplitBench::slots(b.sibling.get()),
              (std::vector<int>{15, 16, 18, 19, 21, 22, 2, 5, 8, 11, 14, 17, 20, 23}));
}

TEST(RTreeSplit, LoadedChildrenStayWithExactlyOneEntry) {
    SplitBench b;
    b.node->level = 1;
    b.sibling->level = 1;
    std::vector<RTNode*> children;
    for (int i = 0; i < 49; i++) {
        std::unique_ptr<Entry> e = entry_of(box(i, i * 3.0f, i * 3.0f + 2, 0, 1));
        RTNode* child = new RTNode(&b.tree);
        child->level = 0;
        child->enter(entry_of(box(1000 + i, i * 3.0f, i * 3.0f + 2, 0, 1)));
        e->child = child->block;
        e->child_node = child;
        e->tree = &b.tree;
        children.push_back(child);
        b.node->enter(std::move(e));
    }
    b.node->split(b.sibling.get());
    std::multiset<RTNode*> held;
    for (RTNode* n : {b.node, b.sibling.get()})
        for (int i = 0; i < n->entry_count; i++) {
            held.insert(n->entries[i].child_node);
            EXPECT_EQ(n->entries[i].child_node->block, n->entries[i].child);
        }
    for (RTNode* c : children) EXPECT_EQ(held.count(c), 1u);
    b.node->level = 0;  // the root must stay a data node for the tree's own checks
    for (int i = 0; i < b.node->entry_count; i++) b.node->entries[i].release_child_node();
    for (int i = 0; i < b.sibling->entry_count; i++) b.sibling->entries[i].release_child_node();
}

TEST(RTreeFile, HeaderBytesOfAFreshTreeAndAfterTheFirstRootSplit) {
    ScratchDir dir;
    std::string path = dir.file("t");
    {
        ReportScope on_stdout(stdout);  // as the program prints them
        Cache cache(10, 1024);
        RTree tree(path.c_str(), 1024, &cache, 2);
        ::testing::internal::CaptureStdout();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "This R-Tree contains 0 internal, 1 data nodes and 0 data\n");
    std::vector<unsigned char> bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), 2048u);
    EXPECT_EQ(get_i32(&bytes[0]), 1024);
    EXPECT_EQ(get_i32(&bytes[4]), 1);
    EXPECT_EQ(get_i32(&bytes[8]), 2);
    EXPECT_EQ(get_i32(&bytes[12]), 0);
    EXPECT_EQ(get_i32(&bytes[16]), 1);
    EXPECT_EQ(get_i32(&bytes[20]), 0);
    EXPECT_EQ(bytes[24], 1);
    EXPECT_EQ(get_i32(&bytes[25]), 0);
    for (size_t i = 29; i < 1024; i++) ASSERT_EQ(bytes[i], 0) << i;
    // Block 0: an empty data node, all zeros.
    for (size_t i = 1024; i < 2048; i++) ASSERT_EQ(bytes[i], 0) << i;

    {
        Cache cache(10, 1024);
        RTree tree(path.c_str(), &cache);
        for (int i = 0; i < 49; i++) tree.insert(entry_of(point(i, float(i), 0.0f)));
    }
    bytes = file_bytes(path);
    EXPECT_EQ(get_i32(&bytes[4]), 3);  // old root, its sibling, the new root
    EXPECT_EQ(get_i32(&bytes[12]), 49);
    EXPECT_EQ(get_i32(&bytes[16]), 2);
    EXPECT_EQ(get_i32(&bytes[20]), 1);
    EXPECT_EQ(bytes[24], 0);
    EXPECT_EQ(get_i32(&bytes[25]), 2);
    EXPECT_EQ(bytes[(2 + 1) * 1024], 1);  // the new root's level byte
    EXPECT_EQ(get_i32(&bytes[(2 + 1) * 1024 + 1]), 2);

    ::testing::internal::CaptureStdout();
    {
        ReportScope on_stdout(stdout);
        RTree tree(path.c_str(), nullptr);
        EXPECT_EQ(tree.data_count, 49);
        EXPECT_EQ(tree.root, 2);
        EXPECT_FALSE(tree.root_is_data_node);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "BlockFile Version 1.0\nThis R-Tree contains 1 internal, 2 data nodes and 49 data\n");
    EXPECT_EQ(file_bytes(path), bytes);  // reopening rewrites the same header
}

TEST(RTreeFile, NodeBlockLayout) {
    ScratchDir dir;
    std::string path = dir.file("t");
    {
        RTree tree(path.c_str(), 1024, nullptr, 2);
        for (int i = 0; i < 3; i++) tree.insert(entry_of(box(7 + i, 1.5f, 2.5f, -3.0f, 4.0f + i)));
    }
    std::vector<unsigned char> bytes = file_bytes(path);
    const unsigned char* node = &bytes[1024];
    EXPECT_EQ(node[0], 0);
    EXPECT_EQ(get_i32(node + 1), 3);
    for (int i = 0; i < 3; i++) {
        const unsigned char* e = node + 5 + 20 * i;
        EXPECT_EQ(get_f32(e), 1.5f);
        EXPECT_EQ(get_f32(e + 4), 2.5f);
        EXPECT_EQ(get_f32(e + 8), -3.0f);
        EXPECT_EQ(get_f32(e + 12), 4.0f + i);
        EXPECT_EQ(get_i32(e + 16), 7 + i);
    }
    for (size_t i = 65; i < 1024; i++) ASSERT_EQ(node[i], 0) << i;
}

TEST(RTreeFile, NewTreeOverAnExistingFileAppendsAfterItsBlocks) {
    ScratchDir dir;
    std::string path = dir.file("t");
    { RTree first(path.c_str(), 512, nullptr, 2); }
    {
        RTree second(path.c_str(), 1024, nullptr, 2);  // the stored length wins
        EXPECT_EQ(second.get_block_length(), 512);
        EXPECT_EQ(second.root, 1);
        second.insert(entry_of(point(5, 1, 1)));
    }
    std::vector<unsigned char> bytes = file_bytes(path);
    EXPECT_EQ(bytes.size(), 3u * 512);
    EXPECT_EQ(get_i32(&bytes[4]), 2);
    EXPECT_EQ(get_i32(&bytes[12]), 1);   // the second tree's header replaced the first's
    EXPECT_EQ(get_i32(&bytes[25]), 1);
}

TEST(RTreeFile, CachedChangesReachTheFileWhenTheCacheWritesThemBack) {
    ScratchDir dir;
    std::string path = dir.file("t");
    { RTree empty(path.c_str(), 1024, nullptr, 2); }
    Cache cache(4, 1024);
    {
        RTree tree(path.c_str(), &cache);
        tree.insert(entry_of(point(9, 2, 3)));  // the root is released: written into the cache only
        std::vector<unsigned char> bytes = file_bytes(path);
        EXPECT_EQ(get_i32(&bytes[1024 + 1]), 0) << "the root block on disk is still empty";
    }
    std::vector<unsigned char> bytes = file_bytes(path);
    EXPECT_EQ(get_i32(&bytes[1024 + 1]), 1) << "the flush at destruction wrote it";
    EXPECT_EQ(get_i32(&bytes[1024 + 5 + 16]), 9);
}

TEST(RTreeEntry, ClassifyEqualsAndRoundTrip) {
    Entry e(2, nullptr);
    float m[4] = {0, 10, 0, 10};
    std::copy(m, m + 4, e.mbr);
    struct Case {
        float q[4];
        Section code;
    } cases[] = {
        {{2, 3, 2, 3}, Section::contains}, {{5, 15, 5, 15}, Section::overlap}, {{10, 12, 0, 1}, Section::overlap},
        {{11, 12, 0, 1}, Section::disjoint}, {{0, 10, 0, 10}, Section::contains},
    };
    for (const Case& c : cases) EXPECT_EQ(e.classify_query(c.q), c.code);

    e.child = 5;
    Entry f(2, nullptr);
    std::copy(m, m + 4, f.mbr);
    f.child = 5;
    f.mbr[0] = 1e-9f;
    EXPECT_TRUE(e.equals(f));
    f.child = 6;
    f.mbr[0] = 0;
    EXPECT_FALSE(e.equals(f));

    unsigned char buf[20];
    e.level = 3;
    e.write_to_buffer(buf);
    Entry g(2, nullptr);
    g.read_from_buffer(buf);
    EXPECT_EQ(g.child, 5);
    EXPECT_EQ(g.level, 0);
    EXPECT_TRUE(std::equal(m, m + 4, g.mbr));
    EXPECT_EQ(g.get_size(), 20);
}

TEST(RTreeNode, Capacities) {
    struct Case {
        int block_length, d, capacity;
    } cases[] = {{512, 2, 25}, {1024, 2, 50}, {1024, 3, 36}, {1024, 5, 23}, {4096, 2, 204}};
    for (const Case& c : cases) EXPECT_EQ(node_capacity(c.block_length, c.d), c.capacity);
}

TEST(RTreeNode, PrintShowsLevelBlockAndRectangles) {
    ScratchDir dir;
    RTree tree(dir.file("t").c_str(), 1024, nullptr, 2);
    root_node_of(tree)->enter(entry_of(box(1, 1, 2, 3, 4)));
    ::testing::internal::CaptureStdout();
    root_node_of(tree)->print();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "level 0  Block: 0\n( 1.0,  2.0,  3.0,  4.0)\n");
}

// The structural property test: random rectangles, several capacities.
TEST(RTreeProperty, BuildKeepsInvariantsAndAnswersWindowsExactly) {
    struct Case {
        int block_length;
        unsigned seed;
        int n;
    } cases[] = {{128, 11, 1500}, {256, 12, 3000}, {1024, 13, 4000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block length " + std::to_string(c.block_length) + " seed " + std::to_string(c.seed));
        ScratchDir dir;
        Cache cache(0, c.block_length);
        RTree tree(dir.file("t").c_str(), c.block_length, &cache, 2);
        std::vector<Object> objects = random_objects(c.seed, c.n, 2);
        insert_all(tree, objects);
        EXPECT_EQ(checked(tree), "");
        EXPECT_EQ(tree.data_count, c.n);

        std::mt19937 rng(c.seed);
        std::uniform_real_distribution<float> pos(0, 1000), side(0, 150);
        for (int q = 0; q < 40; q++) {
            float x = pos(rng), y = pos(rng);
            float window[4] = {x, x + side(rng), y, y + side(rng)};
            // Nodes the query must read: the root and every child whose entry meets it.
            long expected_reads = 0;
            std::vector<std::pair<int, int>> stack{{tree.root, -1}};
            int faults_before_walk = cache.page_faults();
            while (!stack.empty()) {
                auto [block, lvl] = stack.back();
                stack.pop_back();
                expected_reads++;
                std::unique_ptr<RTNode> node = tree.read_node(block, lvl);
                if (node->level == 0) continue;
                for (int i = 0; i < node->entry_count; i++)
                    if (node->entries[i].classify_query(window) != Section::disjoint)
                        stack.push_back({node->entries[i].child, node->level - 1});
            }
            ASSERT_EQ(cache.page_faults() - faults_before_walk, expected_reads);
            int before = cache.page_faults();
            EXPECT_EQ(tree_range(tree, window), brute_range(objects, window));
            EXPECT_EQ(cache.page_faults() - before, expected_reads);
        }
        float all[4] = {-1, 2000, -1, 2000};
        EXPECT_EQ(tree_range(tree, all).size(), static_cast<size_t>(c.n));
    }
}

// A node changed in one entry alone (a child's cover grew, an entry was entered) has
// just that entry and the count encoded into its block's bytes. Through inserts, splits,
// forced reinsertions and deletes, in 2-d (fixed-size coding) and 3-d, with and
// without a cache, every node block stays what encoding its whole node gives, every
// cover exact and every answer right.
TEST(RTreeNodeBytes, EveryBlockIsTheEncodingOfItsWholeNode) {
    struct Case {
        int dimension;
        int block_length;
        int cache_blocks;  // -1: none
    } cases[] = {{2, 256, -1}, {2, 1024, 5}, {3, 512, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("d " + std::to_string(c.dimension) + ", block length " + std::to_string(c.block_length) +
                     ", cache " + std::to_string(c.cache_blocks));
        ScratchDir dir;
        std::unique_ptr<Cache> cache(c.cache_blocks >= 0 ? new Cache(c.cache_blocks, c.block_length) : nullptr);
        RTree tree(dir.file("t").c_str(), c.block_length, cache.get(), c.dimension);
        std::vector<Object> objects = random_objects(21 + c.dimension, 2400, c.dimension);
        std::vector<Object> kept;
        for (size_t i = 0; i < objects.size(); i++) {
            tree.insert(make_entry(objects[i]));
            kept.push_back(objects[i]);
            if (i % 5 == 4) {  // every fifth step deletes one of the earlier objects
                const size_t victim = (i * 7919) % kept.size();
                ASSERT_TRUE(tree.delete_entry(*make_entry(kept[victim])));
                kept.erase(kept.begin() + static_cast<long>(victim));
            }
            if (i % 600 != 599) continue;
            ASSERT_EQ(checked(tree), "") << "after " << i + 1 << " steps";
            std::vector<unsigned char> encoded(static_cast<size_t>(c.block_length));
            std::vector<int> stack{tree.root};
            int nodes = 0;
            while (!stack.empty()) {
                const int block = stack.back();
                stack.pop_back();
                std::unique_ptr<RTNode> node = tree.read_node(block);
                node->write_to_buffer(encoded.data());
                const unsigned char* held = reinterpret_cast<const unsigned char*>(tree.read_node_bytes(block));
                ASSERT_EQ(std::vector<unsigned char>(held, held + c.block_length), encoded) << "block " << block;
                nodes++;
                if (node->level > 0)
                    for (int j = 0; j < node->entry_count; j++) stack.push_back(node->entries[j].child);
            }
            EXPECT_EQ(nodes, tree.data_node_count + tree.internal_node_count);
        }
        std::vector<float> all(2 * c.dimension);
        for (int k = 0; k < c.dimension; k++) {
            all[2 * k] = -1;
            all[2 * k + 1] = 2000;
        }
        EXPECT_EQ(tree_range(tree, all.data()), brute_range(kept, all.data()));
    }
}

// Bytes past a node's entries carry nothing and are zeros in every block this program
// writes; a block that holds others (another program's file) is written back whole, so
// a change of one entry never leaves them in place.
TEST(RTreeNodeBytes, BytesPastTheEntriesAreClearedByTheNextWriteBack) {
    ScratchDir dir;
    const std::string path = dir.file("t");
    {
        RTree tree(path.c_str(), 1024, nullptr, 2);
        for (int i = 0; i < 3; i++) tree.insert(entry_of(box(7 + i, 1.5f, 2.5f, 3.0f, 4.0f + i)));
    }
    {
        std::FILE* f = std::fopen(path.c_str(), "rb+");
        ASSERT_NE(f, nullptr);
        const unsigned char junk[3] = {0xab, 0xcd, 0xef};
        std::fseek(f, 1024 + 5 + 20 * 5, SEEK_SET);  // two slots past the last entry
        std::fwrite(junk, 1, sizeof junk, f);
        std::fseek(f, 2 * 1024 - 1, SEEK_SET);  // the block's last byte
        std::fwrite(junk, 1, 1, f);
        std::fclose(f);
    }
    {
        RTree tree(path.c_str(), nullptr);
        tree.insert(entry_of(box(10, 1.5f, 2.5f, 3.0f, 9.0f)));  // one entry into the root leaf
    }
    std::vector<unsigned char> bytes = file_bytes(path);
    const unsigned char* node = &bytes[1024];
    EXPECT_EQ(get_i32(node + 1), 4);
    EXPECT_EQ(get_i32(node + 5 + 20 * 3 + 16), 10);
    for (size_t i = 5 + 20 * 4; i < 1024; i++) ASSERT_EQ(node[i], 0) << i;
}

TEST(RTreeProperty, SameDataGivesTheSameFileWithOrWithoutACache) {
    ScratchDir dir;
    std::vector<Object> objects = random_objects(5, 2500, 2);
    {
        RTree tree(dir.file("a").c_str(), 512, nullptr, 2);
        insert_all(tree, objects);
    }
    {
        Cache cache(7, 512);
        RTree tree(dir.file("b").c_str(), 512, &cache, 2);
        insert_all(tree, objects);
    }
    EXPECT_EQ(file_bytes(dir.file("a")), file_bytes(dir.file("b")));
}

TEST(RTreeProperty, WarmCacheQueryCostsNothing) {
    ScratchDir dir;
    Cache cache(1000, 1024);
    RTree tree(dir.file("t").c_str(), 1024, &cache, 2);
    insert_all(tree, random_objects(3, 3000, 2));
    float window[4] = {100, 400, 100, 400};
    tree_range(tree, window);
    int before = cache.page_faults();
    tree_range(tree, window);
    EXPECT_EQ(cache.page_faults(), before);
}

TEST(RTreeCreateFailureTest, UnsupportedCapacitiesAreRefused) {
    ScratchDir dir;
    struct Case {
        int block_length;
        const char* entries;
    } cases[] = {{64, "2"}, {85, "4"}, {70, "3"}};
    for (const Case& c : cases) {
        std::string path = dir.file("t" + std::to_string(c.block_length));
        EXPECT_TRUE(throws_error([&] { RTree(path.c_str(), c.block_length, nullptr, 2); }, ErrorKind::bad_argument,
                                 std::string("^RTree: block length [0-9]+ and dimension 2 give ") + c.entries +
                                     " entries per node; at least 5 are needed\n$"));
    }
}

}  // namespace
}  // namespace quillon
