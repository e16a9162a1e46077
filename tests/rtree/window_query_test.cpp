// The list-free window query against the list query: the same hits with the same
// rectangles, in walk order, and the same page faults, whatever the cache evicts between
// a parent's read and its children's; a damaged file refused with the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "rtree/window_query.h"
#include "storage/coding.h"
#include "tree_fixture.h"
#include "support/expect_error.h"
#include "support/stored_tree.h"

namespace quillon {
namespace {


using namespace testing_support;

constexpr int kLen = 256;

// What one query found, in walk order, and the page faults it cost.
struct Found {
    std::vector<int> ids;
    std::vector<float> mbrs;
    int faults = 0;
};

void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The list query; its list holds the hits last found first.
Found by_list(RTree& tree, Cache& cache, const float* window) {
    Found f;
    LinList list;
    const int before = cache.page_faults();
    tree.range_query(window, &list);
    f.faults = cache.page_faults() - before;
    for (ListItem* it = list.move_to_last(); it != nullptr; it = list.move_to_prev()) {
        f.ids.push_back(it->id);
        f.mbrs.insert(f.mbrs.end(), it->mbr.get(), it->mbr.get() + 2 * tree.dimension);
    }
    return f;
}

Found by_visit(RTree& tree, Cache& cache, const float* window) {
    Found f;
    const int before = cache.page_faults();
    tree.window_ids(window, f.ids, &f.mbrs);
    f.faults = cache.page_faults() - before;
    return f;
}

// The ids alone: the walk hands over a data node's ids as one run.
Found by_ids(RTree& tree, Cache& cache, const float* window) {
    Found f;
    const int before = cache.page_faults();
    tree.window_ids(window, f.ids);
    f.faults = cache.page_faults() - before;
    return f;
}

// Windows given in 2-d; a 3-d window spans [-1, 2000] in the third dimension, or is
// the point 500 there (two of them).
std::vector<std::vector<float>> windows_for(int d) {
    const std::vector<std::vector<float>> plane = {
        {-1, 2000, -1, 2000},      // everything
        {2000, 3000, 2000, 3000},  // nothing
        {400, 450, 400, 450},      // small
        {100, 700, 200, 600},      // large
        {500, 500, 500, 500},      // a point
        {0, 1000, 333, 333},       // a line
        {990, 1200, -50, 10},      // over a corner
        {300, 320, 700, 710},
        {0, 1000, 0, 1000},
        {600, 400, 300, 250},  // inverted: met only by boxes that contain it
        {0, 1000, std::numeric_limits<float>::quiet_NaN(), 500},
    };
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < plane.size(); i++) {
        std::vector<float> w = plane[i];
        if (d == 3) {
            const bool point = i == 7 || i == 8;
            w.push_back(point ? 500.0f : -1.0f);
            w.push_back(point ? 500.0f : 2000.0f);
        }
        out.push_back(w);
    }
    return out;
}

TEST(WindowQueryTest, VisitorFindsWhatTheListQueryFindsWithTheSameFaults) {
    ScratchDir dir;
    for (int d : {2, 3}) {
        const std::string path = dir.file("t" + std::to_string(d));
        {
            RTree tree(path.c_str(), kLen, nullptr, d);
            insert_all(tree, random_objects(70 + d, d == 2 ? 1500 : 900, d, 60.0f));
            tree.load_root();
            ASSERT_GE(tree.root_level(), 2) << "a deep tree, so that a small cache evicts parents";
            tree.release_root();
        }
        const std::vector<std::vector<float>> windows = windows_for(d);
        for (bool read_only : {true, false}) {
            TreeOptions options;
            options.read_only = read_only;
            for (int blocks : {0, 1, 3, 250}) {
                SCOPED_TRACE(std::to_string(d) + "-d, cache " + std::to_string(blocks) +
                             (read_only ? ", read-only" : ", for update"));
                // Two runs of the same windows from a fresh cache each: the caches
                // evolve alike only if the two queries read alike.
                std::vector<Found> old_found, new_found, ids_found;
                {
                    Cache cache(blocks, kLen);
                    RTree tree(path.c_str(), &cache, options);
                    for (const auto& w : windows) old_found.push_back(by_list(tree, cache, w.data()));
                }
                {
                    Cache cache(blocks, kLen);
                    RTree tree(path.c_str(), &cache, options);
                    for (const auto& w : windows) new_found.push_back(by_visit(tree, cache, w.data()));
                }
                {
                    Cache cache(blocks, kLen);
                    RTree tree(path.c_str(), &cache, options);
                    for (const auto& w : windows) ids_found.push_back(by_ids(tree, cache, w.data()));
                }
                for (std::size_t i = 0; i < windows.size(); i++) {
                    SCOPED_TRACE("window " + std::to_string(i));
                    EXPECT_EQ(new_found[i].ids, old_found[i].ids);
                    EXPECT_EQ(new_found[i].mbrs, old_found[i].mbrs);
                    EXPECT_EQ(new_found[i].faults, old_found[i].faults);
                    EXPECT_EQ(ids_found[i].ids, old_found[i].ids);
                    EXPECT_EQ(ids_found[i].faults, old_found[i].faults);
                }
                EXPECT_GT(old_found[0].ids.size(), 0u);
                EXPECT_TRUE(old_found[1].ids.empty());
                if (d == 2) {
                    EXPECT_GT(old_found[9].ids.size(), 0u) << "the inverted window meets boxes that contain it";
                }
            }
        }
    }
}

// A root kept loaded (by the caller, by a new tree, or with the nodes a deletion that
// found nothing probed and kept) may hold what its blocks do not yet: the visitor reports
// what the node walk finds with the same faults, and leaves the tree as the node walk
// does (the root let go: the next query costs the same).
TEST(WindowQueryTest, LoadedRootIsWalkedAsTheListQueryWalksIt) {
    ScratchDir dir;
    const std::string path = dir.file("t");
    {
        RTree tree(path.c_str(), kLen, nullptr, 2);
        insert_all(tree, random_objects(5, 900, 2, 60.0f));
        ASSERT_GE(tree.root_level(), 2);
    }
    const std::vector<unsigned char> stored = file_bytes(path);
    const float probe[4] = {400, 450, 400, 450};
    struct Case {
        const char* name;
        bool fresh;
        std::function<void(RTree&)> load;
    } cases[] = {
        {"loaded by the caller", false, [](RTree& t) { t.load_root(); }},
        {"a new tree's root", true, [](RTree&) {}},
        {"kept with the nodes a fruitless deletion probed", false,
         [&](RTree& t) {
             Entry e(2, nullptr);
             e.child = -5;
             std::copy(probe, probe + 4, e.mbr);
             ASSERT_FALSE(t.delete_entry(e));
         }},
    };
    for (const Case& c : cases) {
        for (const auto& w : windows_for(2)) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(w[0]) + " " + std::to_string(w[2]));
            Found first[3], second[3];
            for (int side = 0; side < 3; side++) {
                const std::string copy = dir.file("side" + std::to_string(side));
                std::remove(copy.c_str());
                if (!c.fresh) write_bytes(copy, stored);
                Cache cache(3, kLen);
                std::unique_ptr<RTree> tree(c.fresh ? new RTree(copy.c_str(), kLen, &cache, 2)
                                                    : new RTree(copy.c_str(), &cache));
                c.load(*tree);
                first[side] = side == 0   ? by_list(*tree, cache, w.data())
                              : side == 1 ? by_visit(*tree, cache, w.data())
                                          : by_ids(*tree, cache, w.data());
                second[side] = by_visit(*tree, cache, w.data());
            }
            EXPECT_EQ(first[1].ids, first[0].ids);
            EXPECT_EQ(first[1].mbrs, first[0].mbrs);
            EXPECT_EQ(first[1].faults, first[0].faults);
            EXPECT_EQ(second[1].faults, second[0].faults);
            EXPECT_EQ(second[1].ids, first[0].ids);
            EXPECT_EQ(first[2].ids, first[0].ids) << "the ids alone, a loaded node's one at a time";
            EXPECT_EQ(first[2].faults, first[0].faults);
            EXPECT_EQ(second[2].faults, second[0].faults);
        }
    }
}

// Damaged stored trees: the visitor refuses each with the list query's kind and message.
TEST(WindowQueryTest, DamagedFileIsRefusedAsByTheListQuery) {
    ScratchDir dir;
    const std::string path = dir.file("t");
    {
        RTree tree(path.c_str(), kLen, nullptr, 2);
        insert_all(tree, random_objects(61, 600, 2));
    }
    const std::vector<unsigned char> good = file_bytes(path);
    auto node = [](std::vector<unsigned char>& b, int block) { return testing_support::node_bytes(b, block, kLen); };
    const testing_support::StoredLayout lay = testing_support::stored_layout(good, kLen);
    ASSERT_GE(lay.root_level, 2);
    const int root = lay.root, blocks = lay.blocks, mid = lay.mid, low = lay.low, leaf = lay.leaf;
    const int capacity = lay.capacity;
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
    } cases[] = {
        {"child number outside the file",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, mid) + RTNode::kHeaderSize + 8 * 2, blocks + 7); }},
        {"child number of a later slot outside the file, its earlier slots sound",
         [&](std::vector<unsigned char>& b) {
             put_i32(node(b, mid) + RTNode::kHeaderSize + Entry::size_for(2) + 8 * 2, -1);
         }},
        {"negative child number at the root",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, root) + RTNode::kHeaderSize + 8 * 2, -3); }},
        {"count above capacity",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, low) + RTNode::kCountOffset, capacity + 1); }},
        {"negative count", [&](std::vector<unsigned char>& b) { put_i32(node(b, leaf) + RTNode::kCountOffset, -1); }},
        {"directory node without entries",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, low) + RTNode::kCountOffset, 0); }},
        {"data node claiming a directory level", [&](std::vector<unsigned char>& b) { node(b, leaf)[0] = 1; }},
        {"directory node claiming the data level", [&](std::vector<unsigned char>& b) { node(b, low)[0] = 0; }},
        {"child pointing back at the root, its level too high",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, low) + RTNode::kHeaderSize + 8 * 2, root); }},
        {"child number and level both wrong: the child number is reported",
         [&](std::vector<unsigned char>& b) {
             node(b, low)[0] = 5;
             put_i32(node(b, low) + RTNode::kHeaderSize + 8 * 2, blocks);
         }},
        {"root level against the header's flag",
         [&](std::vector<unsigned char>& b) { b[BlockFile::kPrefixSize + TreeHeader::kRootIsDataNodeOffset] = 1; }},
    };
    const float everything[4] = {-1, 2000, -1, 2000};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = good;
        c.damage(bytes);
        write_bytes(path, bytes);
        for (int cache_blocks : {0, 3}) {
            Cache cache(cache_blocks, kLen);
            TreeOptions options;
            options.read_only = true;
            RTree tree(path.c_str(), &cache, options);
            const Refusal old_refusal = refusal([&] {
                LinList list;
                tree.range_query(everything, &list);
            });
            ASSERT_FALSE(old_refusal.text.empty()) << "the list query accepted the damage";
            EXPECT_EQ(old_refusal.kind, ErrorKind::corrupt_file);
            std::vector<int> ids;
            const Refusal new_refusal = refusal([&] { tree.window_ids(everything, ids); });
            EXPECT_EQ(new_refusal.kind, old_refusal.kind);
            EXPECT_EQ(new_refusal.text, old_refusal.text);
            EXPECT_FALSE(tree.failed());
        }
    }
}

}  // namespace
}  // namespace quillon
