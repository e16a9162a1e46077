// The nearest-neighbour walk reads entries from the node blocks' bytes: a best-first
// search over node objects (read_pooled_node) must find the same ids with the same
// values and cost the same page faults, whatever the cache keeps, and a damaged file
// must be refused with the same kind and message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/infinity.h"
#include "containers/heap.h"
#include "rtree/tree_header.h"
#include "rtree/window_query.h"
#include "storage/block_file.h"
#include "storage/coding.h"
#include "support/expect_error.h"
#include "support/stored_tree.h"
#include "tests/search/search_fixture.h"
#include "search/distance_browser.h"
#include "search/nearest_search.h"

namespace quillon {
namespace {

using testing_support::Refusal;
using testing_support::refusal;

using search_testing::insert_object;
using search_testing::operand;
using search_testing::random_objects;
using search_testing::result_list;

// Builds small trees on disk, opens them read-only through a page cache, and runs a plain
// reference search and the production search on them side by side. The reference, by_nodes, keeps
// its results and pending subtrees in sorted vectors; by_walk wraps the production call, and both
// hand back a Found that can be compared field by field. The damage tests load a finished tree
// file as bytes, alter a copy, write it back over the path and reopen it. Since equal fault counts
// are part of the result, what a cache already holds when a search starts matters throughout.
constexpr int kLen = 256;

// ids and values run in parallel, nearest first, and hold just the results found, so they may be
// shorter than k. faults counts this one search, taken as a difference of the cache's running
// counter.
struct Found {
    std::vector<int> ids;
    std::vector<float> values;
    int faults = 0;
};

// The box goes through operand() before it reaches the kernel. Both searches get their values from
// here, so equal boxes give bit-equal floats and the tests can compare them without a tolerance.
float value_of(Kernel kernel, const float* mbr, const float* query, int d) {
    const std::vector<float> b = operand(mbr, d);
    return kernel(b.data(), query, nullptr, d);
}

// Best-first over node objects: results strictly below the k-th value, later equal
// values behind earlier ones; pending subtrees by key, equal keys in the order filed.
Found by_nodes(RTree& tree, Cache& cache, const float* query, int k, Kernel dk, Kernel dirk) {
    const int d = tree.dimension;
    const bool never = kernel_pair(dk, dirk).has_never;
    // The k-th value is the bar a new object must stay strictly below. With a kernel pair that has
    // a "never" value the bar starts at kInfinity, so an object rated that high is not taken even
    // while slots are free; other kernels start from kAboveAll.
    std::vector<float> best(k, never ? kInfinity : kAboveAll);
    std::vector<int> ids(k, -1);
    // level is that of the node holding the entry, not of the child: an entry filed from a level 2
    // node is later read with level 1 expected.
    struct Pending {
        float key;
        int level;
        int child;
    };
    std::vector<Pending> pending;
    const int before = cache.page_faults();
    int next = tree.root;
    // -1 stands for no expected level, since the root's stored level is accepted as it is. Later
    // reads expect exactly one level less than the parent's, so a child number leading back up the
    // tree is refused instead of sending the loop round in circles.
    int next_level = -1;
    for (;;) {
        {
            // The block around this read ends the node's life before the next one is read, so no
            // more than one node object is held at a time, however deep the tree.
            PooledNode node = tree.read_pooled_node(next, next_level);
            for (int i = 0; i < node->entry_count; ++i) {
                const Entry& e = node->entries[i];
                if (node->level == 0) {
                    const float v = value_of(dk, e.mbr, query, d);
                    if (!(v < best[k - 1])) continue;
                    // upper_bound places v behind its equals. With k = 3 and best {1, 4, 9}, v = 4
                    // gives at = 2 and {1, 4, 4} once the 9 is popped. ids gets the same insert
                    // and pop, which keeps both vectors at k elements and in step.
                    const auto at = std::upper_bound(best.begin(), best.end(), v) - best.begin();
                    best.insert(best.begin() + at, v);
                    best.pop_back();
                    ids.insert(ids.begin() + at, e.child);
                    ids.pop_back();
                } else {
                    const float v = value_of(dirk, e.mbr, query, d);
                    // A subtree that can never be reached is dropped here rather than filed, so it
                    // can't cost a page fault later. Written as a negated "less than", the test
                    // drops a NaN as well.
                    if (never && !(static_cast<double>(v) < kInfinityDouble)) continue;
                    auto at = std::upper_bound(pending.begin(), pending.end(), v,
                                               [](float key, const Pending& p) { return key < p.key; });
                    pending.insert(at, Pending{v, node->level, e.child});
                }
            }
        }
        // Strictly greater: a subtree whose key equals the k-th value is still read, and changing
        // this would change the fault count. While fewer than k objects are found, best[k - 1] is
        // still its starting value, which keeps the search going through the pending subtrees.
        if (pending.empty() || pending.front().key > best[k - 1]) break;
        next = pending.front().child;
        next_level = pending.front().level - 1;
        pending.erase(pending.begin());
    }
    Found f;
    f.faults = cache.page_faults() - before;
    // Unfilled slots still hold -1 and have been pushed to the tail, so the first -1 ends the
    // results.
    for (int r = 0; r < k && ids[r] != -1; ++r) {
        f.ids.push_back(ids[r]);
        f.values.push_back(best[r]);
    }
    return f;
}

// A new NearestSearch serves each call, so only the cache carries anything from one run to the
// next. The values are computed again from the boxes in the result slots, which means a wrongly
// copied box shows up as well as a wrong id.
Found by_walk(RTree& tree, Cache& cache, const float* query, int k, Kernel dk, Kernel dirk) {
    const int d = tree.dimension;
    std::unique_ptr<Entry[]> res = result_list(k, d);
    const int before = cache.page_faults();
    const int filled = NearestSearch(tree).knn_best_first(query, k, res.get(), kDefaultHeapCapacity,
                                                          kDefaultHeapThreshold, kDefaultPageEntries, dk, dirk);
    Found f;
    f.faults = cache.page_faults() - before;
    for (int r = 0; r < filled; ++r) {
        f.ids.push_back(res[r].child);
        f.values.push_back(value_of(dk, res[r].mbr, query, d));
    }
    return f;
}

// The tree is a local, so it is destroyed before the caller gets the path and opens the file
// again.
std::string build_tree(const search_testing::Object* objects, int n, int d, const std::string& path) {
    RTree tree(path.c_str(), kLen, nullptr, d);
    for (int i = 0; i < n; ++i) insert_object(tree, objects[i]);
    return path;
}

// The tree is handed a pointer to the cache, so callers declare the cache first and it outlives
// the tree.
RTree open_reader(const std::string& path, Cache& cache) {
    TreeOptions options;
    options.read_only = true;
    return RTree(path.c_str(), &cache, options);
}

struct KernelCase {
    const char* name;
    Kernel data;
    Kernel dir;
};

TEST(NodeWalkTest, SameAnswersAndFaultsAsTheNodeObjects) {
    const KernelCase kernels[] = {{"point", mindist_data_kernel, mindist_dir_kernel},
                                  {"moving window", window_data_kernel, window_dir_kernel}};
    for (int d : {2, 3}) {
        testing_support::ScratchDir dir;
        const std::vector<search_testing::Object> objects = random_objects(70 + d, 1500, d, 8.0f);
        const std::string path = build_tree(objects.data(), static_cast<int>(objects.size()), d, dir.file("t"));
        std::mt19937 rng(d);
        // Moving windows may meet no object at all. The sum over all queries of one dimension
        // makes sure the comparisons did not just match empty lists.
        std::size_t found = 0;
        std::uniform_real_distribution<float> pos(0.0f, 1000.0f), vel(-30.0f, 30.0f);
        for (int cache_blocks : {0, 1, 3, 250}) {
            for (int k : {1, 20}) {
                for (const KernelCase& kc : kernels) {
                    SCOPED_TRACE(testing::Message() << d << "-d, cache " << cache_blocks << ", k " << k << ", "
                                                    << kc.name);
                    for (int q = 0; q < 12; ++q) {
                        std::vector<float> low(d);
                        for (float& x : low) x = pos(rng);
                        const std::vector<float> query = search_testing::query_record(low, 60.0f, vel(rng), vel(rng));
                        // Each search has a cache of its own with the same capacity. On a shared
                        // one, the second search would find blocks the first had loaded and the
                        // fault counts could not agree.
                        Cache old_cache(cache_blocks, kLen), new_cache(cache_blocks, kLen);
                        RTree old_tree = open_reader(path, old_cache);
                        RTree new_tree = open_reader(path, new_cache);
                        // Twice on one cache: the second run meets what the first left behind.
                        for (int run = 0; run < 2; ++run) {
                            const Found want = by_nodes(old_tree, old_cache, query.data(), k, kc.data, kc.dir);
                            const Found got = by_walk(new_tree, new_cache, query.data(), k, kc.data, kc.dir);
                            found += want.ids.size();
                            EXPECT_EQ(got.ids, want.ids);
                            EXPECT_EQ(got.values, want.values);
                            EXPECT_EQ(got.faults, want.faults);
                        }
                    }
                }
            }
        }
        EXPECT_GT(found, 0u);
    }
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> file_bytes(const std::string& path) {
    std::vector<unsigned char> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    // An int, because EOF has to stay distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    return bytes;
}

// Opening with "wb" empties the file first, so nothing of the previous case remains. A failed
// ASSERT leaves only this helper; the calling test goes on.
void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Damaged trees, searched for more results than there are objects so that every node
// is read: the walk, and the browser browsing every object, refuse each with the node
// objects' kind and message.
TEST(NodeWalkTest, DamagedFileIsRefusedAsByTheNodeObjects) {
    testing_support::ScratchDir dir;
    const std::vector<search_testing::Object> objects = random_objects(81, 600, 2, 8.0f);
    const std::string path = build_tree(objects.data(), static_cast<int>(objects.size()), 2, dir.file("t"));
    const std::vector<unsigned char> good = file_bytes(path);
    auto node = [](std::vector<unsigned char>& b, int block) { return testing_support::node_bytes(b, block, kLen); };
    const testing_support::StoredLayout lay = testing_support::stored_layout(good, kLen);
    // Guarantees a directory level between the root and the data nodes, so damage can be placed
    // below the root and above the leaves.
    ASSERT_GE(lay.root_level, 2);
    const int root = lay.root, blocks = lay.blocks, mid = lay.mid, low = lay.low, leaf = lay.leaf;
    const int capacity = lay.capacity;
    struct Case {
        const char* name;
        bool refused;
        std::function<void(std::vector<unsigned char>&)> damage;
    } cases[] = {
        {"child number outside the file", true,
         [&](std::vector<unsigned char>& b) { put_i32(node(b, mid) + RTNode::kHeaderSize + 8 * 2, blocks + 7); }},
        {"negative child number in a later slot of the root", true,
         [&](std::vector<unsigned char>& b) {
             // Skips the header and the whole first slot, then the second slot's box: 8 bytes per
             // dimension, 16 in 2-d, after which the child number follows.
             put_i32(node(b, root) + RTNode::kHeaderSize + Entry::size_for(2) + 8 * 2, -3);
         }},
        {"count above capacity", true,
         [&](std::vector<unsigned char>& b) { put_i32(node(b, low) + RTNode::kCountOffset, capacity + 1); }},
        {"negative count", true, [&](std::vector<unsigned char>& b) { put_i32(node(b, leaf) + RTNode::kCountOffset, -1); }},
        {"directory node without entries", true,
         [&](std::vector<unsigned char>& b) { put_i32(node(b, low) + RTNode::kCountOffset, 0); }},
        {"data node claiming a directory level", true, [&](std::vector<unsigned char>& b) { node(b, leaf)[0] = 1; }},
        {"child pointing back at the root, its level too high", true,
         [&](std::vector<unsigned char>& b) { put_i32(node(b, low) + RTNode::kHeaderSize + 8 * 2, root); }},
        {"child number and level both wrong: the child number is reported", true,
         [&](std::vector<unsigned char>& b) {
             node(b, low)[0] = 5;
             put_i32(node(b, low) + RTNode::kHeaderSize + 8 * 2, blocks);
         }},
        // The searches take the root's stored level as it is.
        {"root level against the header's flag", false,
         [&](std::vector<unsigned char>& b) { b[BlockFile::kPrefixSize + TreeHeader::kRootIsDataNodeOffset] = 1; }},
    };
    // The kernels read all 8 floats, while the browser takes a point of d floats. With the first
    // four all 500, both search from (500, 500).
    const float query[8] = {500, 500, 500, 500, 0, 0, 0, 0};
    // 601 results are asked for with 600 objects stored, so the k-th value never drops from its
    // start and prunes nothing.
    const int k = static_cast<int>(objects.size()) + 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage goes into a fresh copy, so the cases don't add up.
        std::vector<unsigned char> bytes = good;
        c.damage(bytes);
        write_bytes(path, bytes);
        for (int cache_blocks : {0, 3}) {
            Cache cache(cache_blocks, kLen);
            RTree tree = open_reader(path, cache);
            const Refusal old_refusal =
                refusal([&] { by_nodes(tree, cache, query, k, mindist_data_kernel, mindist_dir_kernel); });
            // An empty text means nothing was thrown. This pins down the reference itself: without
            // it, two searches that both overlooked the damage would pass as equal.
            EXPECT_EQ(!old_refusal.text.empty(), c.refused) << old_refusal.text;
            const Refusal new_refusal =
                refusal([&] { by_walk(tree, cache, query, k, mindist_data_kernel, mindist_dir_kernel); });
            EXPECT_EQ(new_refusal.kind, old_refusal.kind);
            EXPECT_EQ(new_refusal.text, old_refusal.text);
            const Refusal browsed = refusal([&] {
                DistanceBrowser browser(tree, query);
                while (browser.next() != nullptr) {
                }
            });
            EXPECT_EQ(browsed.kind, old_refusal.kind);
            EXPECT_EQ(browsed.text, old_refusal.text);
            // A refused read must not mark the tree as failed.
            EXPECT_FALSE(tree.failed());
        }
    }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The drain's window walk from a subtree finds the objects and reads the blocks that the
// node objects' window query from that subtree does, in the same order, and refuses a
// damaged subtree, its top node included, with the same kind and message.
TEST(NodeWalkTest, WindowWalkFromASubtreeMatchesTheNodeObjects) {
    testing_support::ScratchDir dir;
    // Deep enough for a directory node below the top one and a data node below that.
    const std::vector<search_testing::Object> objects = random_objects(82, 2000, 2, 8.0f);
    const std::string path = build_tree(objects.data(), static_cast<int>(objects.size()), 2, dir.file("t"));
    const std::vector<unsigned char> good = file_bytes(path);
    auto node = [](std::vector<unsigned char>& b, int block) { return testing_support::node_bytes(b, block, kLen); };
    const testing_support::StoredLayout lay = testing_support::stored_layout(good, kLen);
    // With a root of level 3 the subtree's top has level 2, leaving level 1 and level 0 nodes
    // below it for the walk to descend into.
    ASSERT_GE(lay.root_level, 3);
    const int top_level = lay.root_level - 1;  // the level of lay.mid
    const struct {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
    } cases[] = {
        {"sound", [](std::vector<unsigned char>&) {}},
        {"top node of another level", [&](std::vector<unsigned char>& b) { node(b, lay.mid)[0] = 0; }},
        {"top node's count above capacity",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, lay.mid) + RTNode::kCountOffset, lay.capacity + 1); }},
        {"child number outside the file in the top node",
         [&](std::vector<unsigned char>& b) { put_i32(node(b, lay.mid) + RTNode::kHeaderSize + 8 * 2, lay.blocks); }},
        // lay.low is a node below the top; at a root of level 2 it is a data node.
        {"node below the top claiming another level",
         [&](std::vector<unsigned char>& b) { node(b, lay.low)[0] = static_cast<unsigned char>(top_level + 1); }},
    };
    const float window[4] = {0, 1000, 0, 1000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = good;
        c.damage(bytes);
        write_bytes(path, bytes);
        for (int cache_blocks : {0, 3}) {
            Cache cache(cache_blocks, kLen);
            RTree tree = open_reader(path, cache);
            // These vectors hide the functions of the same names for the rest of the loop body.
            std::vector<int> by_nodes, by_walk;
            int nodes_io = 0, walk_io = 0;
            const Refusal old_refusal = refusal([&] {
                const int before = cache.page_faults();
                OrderedLinList found;
                try {
                    PooledNode top = tree.read_pooled_node(lay.mid, top_level);
                    top->range_query(window, &found);
                } catch (...) {
                    // The faults up to the refusal are noted before the exception travels on to
                    // refusal(), so damaged trees are also compared by how many blocks were read
                    // first.
                    nodes_io = cache.page_faults() - before;
                    throw;
                }
                nodes_io = cache.page_faults() - before;
                // Reading the list from last to first gives the order in which the walk must
                // report the ids.
                for (const ListItem* it = found.move_to_last(); it != nullptr; it = found.move_to_prev())
                    by_nodes.push_back(it->id);
            });
            // The walk must not profit from blocks the node query left in the cache. With the
            // counter back at zero, walk_io needs no subtraction.
            cache.flush();
            cache.reset_page_faults();
            const Refusal new_refusal = refusal([&] {
                try {
                    tree.visit_window_below(lay.mid, top_level, window,
                                            [&](int id, const float*) { by_walk.push_back(id); });
                } catch (...) {
                    walk_io = cache.page_faults();
                    throw;
                }
                walk_io = cache.page_faults();
            });
            EXPECT_EQ(new_refusal.kind, old_refusal.kind);
            EXPECT_EQ(new_refusal.text, old_refusal.text);
            // Ids are compared only when nothing was refused: by_nodes is filled after the whole
            // query has finished, while by_walk may already hold ids visited before the refusal.
            if (old_refusal.text.empty()) {
                EXPECT_EQ(by_walk, by_nodes);
                EXPECT_FALSE(by_walk.empty());
            }
            EXPECT_EQ(walk_io, nodes_io);
        }
    }
}

}  // namespace
}  // namespace quillon
