// Deletion: dissolution, shortening, reinsertion at the entries' own levels.
#include <gtest/gtest.h>

#include <map>

#include "tree_fixture.h"

namespace quillon {
namespace {

using namespace testing_support;

// Objects are taken out of small trees of known shape and out of larger random ones, and what
// remains is compared with plain containers kept alongside. The helpers wrap one object in a
// temporary entry, and holds() and counted() release the root after use. A deletion that finds
// nothing is followed by release_root() before the structure is checked. The last test also closes
// its tree and repeats the checks on the reopened file.
Object point(int id, float x, float y) { return Object{id, {x, x, y, y}}; }

bool remove(RTree& tree, const Object& o) { return tree.delete_entry(*make_entry(o)); }
bool holds(RTree& tree, const Object& o) {
    // The answer is stored first, so that the root can be released before returning.
    bool found = tree.find_entry(*make_entry(o));
    tree.release_root();
    return found;
}
int counted(RTree& tree) {
    tree.load_root();
    // Counts the entries in the nodes themselves, which makes it an independent check on the
    // stored data_count. The root has to be loaded first, since an idle tree has no root node in
    // memory.
    int n = root_node_of(tree)->count_data_entries();
    tree.release_root();
    return n;
}

TEST(RTreeDelete, DataNodeRootNeverDissolvesAndEmptiesCleanly) {
    ScratchDir dir;
    RTree tree(dir.file("t").c_str(), 1024, nullptr, 2);
    std::vector<Object> objects;
    // 30 entries fit into one node of 1024 bytes, so the root is a data node from the start and
    // stays one however few entries are left.
    for (int i = 0; i < 30; i++) objects.push_back(point(i, float(i), 0));
    insert_all(tree, objects);
    for (const Object& o : objects) {
        ASSERT_TRUE(remove(tree, o));
        EXPECT_TRUE(tree.root_is_data_node);
        EXPECT_EQ(tree.data_node_count, 1);
    }
    EXPECT_EQ(tree.data_count, 0);
    EXPECT_EQ(counted(tree), 0);
    EXPECT_FALSE(remove(tree, objects[0]));
    EXPECT_FALSE(remove(tree, point(99, 1, 1)));
    tree.release_root();
    EXPECT_EQ(checked(tree), "");
}

// A level-1 root over two data nodes of 20 entries each (capacity 50).
void two_leaves_of_twenty(RTree& tree, std::vector<Object>& left, std::vector<Object>& right) {
    for (int i = 0; i < 20; i++) left.push_back(point(i, float(i), float(i % 3)));
    // The 49 objects are enough to split the single data node, and the wide gap in x puts the
    // split between the groups, giving nodes of 20 and 29. Nine deletions on the right then make
    // it 20 and 20.
    for (int i = 0; i < 29; i++) right.push_back(point(100 + i, 1000.0f + i, float(i % 3)));
    insert_all(tree, left);
    insert_all(tree, right);
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(remove(tree, right.back()));
        // Keeps the list in step with the tree, as callers later look up what it still contains.
        right.pop_back();
    }
    tree.load_root();
    ASSERT_EQ(root_node_of(tree)->level, 1);
    ASSERT_EQ(root_node_of(tree)->entry_count, 2);
    for (int i = 0; i < 2; i++) ASSERT_EQ(root_node_of(tree)->entries[i].get_child_node()->entry_count, 20);
    tree.release_root();
}

TEST(RTreeDelete, UnderfullLeafDissolvesAndTheRootShortens) {
    ScratchDir dir;
    RTree tree(dir.file("t").c_str(), 1024, nullptr, 2);
    std::vector<Object> left, right;
    two_leaves_of_twenty(tree, left, right);
    // One deletion takes the left node from 20 entries to 19, below its minimum. Its entries move
    // to the other node, 19 + 20 = 39, and the root, left with a single child, gives way to that
    // child.
    ASSERT_TRUE(remove(tree, left[5]));
    EXPECT_TRUE(tree.root_is_data_node);
    EXPECT_EQ(tree.internal_node_count, 0);
    EXPECT_EQ(tree.data_node_count, 1);
    EXPECT_EQ(tree.data_count, 39);
    tree.load_root();
    EXPECT_EQ(root_node_of(tree)->level, 0);
    EXPECT_EQ(root_node_of(tree)->entry_count, 39);
    tree.release_root();
    for (size_t i = 0; i < left.size(); i++) EXPECT_EQ(holds(tree, left[i]), i != 5) << i;
    for (const Object& o : right) EXPECT_TRUE(holds(tree, o));
    EXPECT_EQ(checked(tree), "");
}

TEST(RTreeDelete, ToleranceIdentifierAndFirstOfEqualObjects) {
    ScratchDir dir;
    RTree tree(dir.file("t").c_str(), 1024, nullptr, 2);
    // The coordinate is zero because a float near 1 cannot represent a difference as small as the
    // ones tried below: 5e-9 still matches, 2e-8 does not.
    Object near_zero{7, {0.0f, 1.0f, 0.0f, 1.0f}};
    Object twin{8, {5.0f, 6.0f, 5.0f, 6.0f}};
    insert_all(tree, {near_zero, twin, twin});
    Object shifted{7, {5e-9f, 1.0f, 0.0f, 1.0f}};
    Object other_id{9, {0.0f, 1.0f, 0.0f, 1.0f}};
    Object too_far{7, {2e-8f, 1.0f, 0.0f, 1.0f}};
    // The two misses are tried while the object is still stored; after its removal they would fail
    // whatever the identifier or tolerance.
    EXPECT_FALSE(remove(tree, other_id));
    EXPECT_FALSE(remove(tree, too_far));
    EXPECT_TRUE(remove(tree, shifted));
    EXPECT_FALSE(holds(tree, near_zero));
    // One deletion takes one of the two equal objects, so the other is still found and a third
    // attempt fails.
    EXPECT_TRUE(remove(tree, twin));
    EXPECT_TRUE(holds(tree, twin));
    EXPECT_EQ(tree.data_count, 1);
    EXPECT_TRUE(remove(tree, twin));
    EXPECT_FALSE(remove(tree, twin));
    tree.release_root();
    EXPECT_EQ(tree.data_count, 0);
}

// Interleaved insertions and deletions of stored and missing objects.
TEST(RTreeDeleteProperty, InterleavedUpdatesKeepTheTreeExact) {
    struct Case {
        int block_length;
        unsigned seed;
        int n;
    } cases[] = {{128, 21, 1200}, {256, 22, 2500}, {1024, 23, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("block length " + std::to_string(c.block_length) + " seed " + std::to_string(c.seed));
        ScratchDir dir;
        std::string path = dir.file("t");
        std::mt19937 rng(c.seed);
        std::vector<Object> pool = random_objects(c.seed, c.n, 2, 30.0f);
        // Ordered by identifier, so that a random position picks the same object in each run with
        // the same seed. Identifiers must be unique, or an entry here would stand for several in
        // the tree.
        std::map<int, Object> stored;
        std::vector<Object> deleted;
        auto window_answers = [&](RTree& tree) {
            std::uniform_real_distribution<float> pos(0, 1000), side(0, 200);
            // A separate generator with a fixed seed asks the same windows at each call and leaves
            // the sequence that picks deletions undisturbed.
            std::mt19937 wrng(c.seed * 7);
            std::vector<Object> live;
            for (auto& kv : stored) live.push_back(kv.second);
            for (int q = 0; q < 15; q++) {
                float x = pos(wrng), y = pos(wrng);
                float w[4] = {x, x + side(wrng), y, y + side(wrng)};
                ASSERT_EQ(tree_range(tree, w), brute_range(live, w));
            }
        };
        {
            // Declared before the tree, so it is destroyed after it. With room for 8 blocks it
            // cannot hold the whole tree, so blocks are exchanged during the updates.
            Cache cache(8, c.block_length);
            RTree tree(path.c_str(), c.block_length, &cache, 2);
            size_t next = 0;
            for (int batch = 0; batch < 8; batch++) {
                // The pool of 1200 runs out in the fifth batch, so the last three batches only
                // delete and the tree shrinks. The larger pools supply 250 objects to all eight.
                for (int k = 0; k < 250 && next < pool.size(); k++, next++) {
                    tree.insert(make_entry(pool[next]));
                    stored[pool[next].id] = pool[next];
                }
                // Fixed before the loop, because stored shrinks with each deletion: 250 objects
                // give 83 deletions and leave 167.
                int deletions = static_cast<int>(stored.size() / 3);
                for (int k = 0; k < deletions; k++) {
                    auto it = stored.begin();
                    std::advance(it, rng() % stored.size());
                    ASSERT_TRUE(remove(tree, it->second)) << it->first;
                    // The object is copied before the erase, which makes the iterator invalid.
                    deleted.push_back(it->second);
                    stored.erase(it);
                    if (k % 10 == 0) {
                        // Deletes again what has just gone, then an object with a negative
                        // identifier; neither may change the counts checked after the batch.
                        ASSERT_FALSE(remove(tree, deleted.back()));
                        Object missing = point(-1 - k, 500, 500);
                        ASSERT_FALSE(remove(tree, missing));
                        tree.release_root();
                    }
                }
                ASSERT_EQ(tree.data_count, static_cast<int>(stored.size()));
                ASSERT_EQ(counted(tree), tree.data_count);
                ASSERT_EQ(checked(tree), "");
                for (auto& kv : stored) ASSERT_TRUE(holds(tree, kv.second)) << kv.first;
                for (size_t k = 0; k < deleted.size(); k += 7) ASSERT_FALSE(holds(tree, deleted[k]));
                window_answers(tree);
            }
        }
        // The first tree and its cache are gone by now, so these answers come from the file alone.
        RTree reopened(path.c_str(), nullptr);
        EXPECT_EQ(reopened.data_count, static_cast<int>(stored.size()));
        EXPECT_EQ(checked(reopened), "");
        window_answers(reopened);
    }
}

}  // namespace
}  // namespace quillon
