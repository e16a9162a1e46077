// Small helpers shared by the tree tests: temporary files, object construction,
// brute-force answers and raw access to tree file bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "containers/lin_list.h"
#include "rtree/rtree.h"
#include "rtree/tree_check.h"
#include "support/expect_error.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {

// The tree's loaded root and insertion state, for tests that drive node steps directly.
struct RTreeTestAccess {
    // Returns the owning pointer by reference, so a test can replace or reset the loaded root as
    // well as look at it.
    static std::unique_ptr<RTNode>& root_node(RTree& t) { return t.root_node; }
    static InsertionState& insertion(RTree& t) { return t.insertion; }
};

namespace testing_support {

inline std::unique_ptr<RTNode>& root_node_of(RTree& t) { return RTreeTestAccess::root_node(t); }
inline InsertionState& insertion_of(RTree& t) { return RTreeTestAccess::insertion(t); }

struct Object {
    // Stored as the child of the object's leaf entry, and what range queries report.
    int id;
    std::vector<float> mbr;  // 2*d
};

inline std::unique_ptr<Entry> make_entry(const Object& o) {
    // Bounds are stored as low, high for each dimension, so half their number is the dimension.
    int d = static_cast<int>(o.mbr.size() / 2);
    std::unique_ptr<Entry> e(new Entry(d, nullptr));
    e->child = o.id;
    std::copy(o.mbr.begin(), o.mbr.end(), e->mbr);
    return e;
}

// Each insertion gets a new entry and hands its ownership to the tree; the objects stay unchanged
// for later comparison.
inline void insert_all(RTree& tree, const std::vector<Object>& objects) {
    for (const Object& o : objects) tree.insert(make_entry(o));
}

// n random rectangles in [0, 1000]^d with sides up to max_side.
inline std::vector<Object> random_objects(unsigned seed, int n, int d, float max_side = 20.0f, int first_id = 1) {
    // The same seed and arguments give the same objects. Draws are made object by object, so a
    // smaller n gives the first part of the longer list.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f), side(0.0f, max_side);
    std::vector<Object> out;
    for (int i = 0; i < n; i++) {
        Object o{first_id + i, std::vector<float>(2 * d)};
        for (int k = 0; k < d; k++) {
            o.mbr[2 * k] = pos(rng);
            // The side is added to the low corner, so a high bound can pass 1000 by up to
            // max_side.
            o.mbr[2 * k + 1] = o.mbr[2 * k] + side(rng);
        }
        out.push_back(o);
    }
    return out;
}

// Intervals are closed, so touching counts as meeting: [0, 10] and [10, 20] meet, because neither
// 0 > 20 nor 10 < 10 holds. One separated dimension is enough to rule the pair out.
inline bool meets(const std::vector<float>& a, const float* q) {
    int d = static_cast<int>(a.size() / 2);
    for (int k = 0; k < d; k++)
        if (a[2 * k] > q[2 * k + 1] || a[2 * k + 1] < q[2 * k]) return false;
    return true;
}

inline std::vector<int> brute_range(const std::vector<Object>& objects, const float* q) {
    std::vector<int> ids;
    for (const Object& o : objects)
        if (meets(o.mbr, q)) ids.push_back(o.id);
    // Sorted like list_ids, so that the two results can be compared directly.
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline std::vector<int> list_ids(LinList& list) {
    std::vector<int> ids;
    for (ListItem* it = list.move_to_first(); it != nullptr; it = list.move_to_next()) ids.push_back(it->id);
    // The list's order depends on the tree's shape, so it is removed here. Duplicates stay, and an
    // object found twice makes a comparison fail.
    std::sort(ids.begin(), ids.end());
    return ids;
}

inline std::vector<int> tree_range(RTree& tree, const float* q) {
    OrderedLinList list;
    tree.range_query(q, &list);
    return list_ids(list);
}

// A file that cannot be opened gives an empty vector, not an error.
inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty string for a valid tree. Comparing with "" therefore prints every problem, one
// per line, when a test fails.
inline std::string checked(RTree& tree) {
    TreeReport r = check_tree(tree);
    std::string all;
    for (const std::string& p : r.problems) all += p + "\n";
    return all;
}

}  // namespace testing_support
}  // namespace quillon
