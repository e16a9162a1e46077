// The window query without a result list: RTree::visit_window walks the tree straight
// from the node blocks' bytes and hands every data entry that meets the window to a
// visitor, with no node object and no list item.
//
// The walk reads the same blocks in the same order as range_query (depth first, in slot
// order, through read_node_bytes), so every I/O count is the same, and refuses a damaged
// node with the same checks, error kind and message as reading it into an RTNode: both
// read through the node view. Hits come in walk order; range_query's list holds them in
// the reverse order. A block's bytes are only valid until the next node read, so a
// directory node's children that meet the window are noted first, in a buffer per level owned by the tree and reused by every
// query: once those buffers exist, a query allocates nothing.
#pragma once

#include <cstddef>

#include "containers/lin_list.h"
#include "geometry/mbr.h"
#include "rtree/rtree.h"
#include "storage/coding.h"

namespace quillon {

template <class Visit>
void RTree::visit_window(const float* window, Visit&& visit) {
    if (root_node != nullptr) {
        // A loaded root may hold changes its block does not: the node walk sees them.
        LinList found;
        range_query(window, &found);
        for (ListItem* item = found.get_last(); item != nullptr; item = found.get_prev())
            visit(static_cast<int>(item->id), static_cast<const float*>(item->mbr.get()));
        return;
    }
    if (dimension == 2) {
        walk_window<2>(root, -1, -1, window, visit);
    } else {
        if (window_mbr.size() < 2 * static_cast<std::size_t>(dimension)) window_mbr.resize(2 * dimension);
        walk_window<0>(root, -1, -1, window, visit);
    }
}

template <class Visit>
void RTree::visit_window_below(int block, int level, const float* window, Visit&& visit) {
    if (dimension == 2) {
        walk_window<2>(block, -1, level + 1, window, visit);
    } else {
        if (window_mbr.size() < 2 * static_cast<std::size_t>(dimension)) window_mbr.resize(2 * dimension);
        walk_window<0>(block, -1, level + 1, window, visit);
    }
}

// The level is checked against the parent's (or the header's flag at the root,
// parent_level -1; or, at a subtree's top, parent_block -1, the level a node read expects).
template <int D, class Visit>
void RTree::walk_window(int block, int parent_block, int parent_level, const float* window, Visit& visit) {
    const LevelExpectation expect = parent_level < 0   ? LevelExpectation::root()
                                    : parent_block < 0 ? LevelExpectation::exactly(parent_level - 1)
                                                       : LevelExpectation::below(parent_block, parent_level);
    const NodeView node = read_node_view(block, expect);
    const int level = node.level();
    const int count = node.count();
    const int d = D > 0 ? D : dimension;
    float local[2 * (D > 0 ? D : 1)];
    float* m = D > 0 ? local : window_mbr.data();
    if (level == 0) {
        for (int i = 0; i < count; i++) {
            node.mbr<D>(i, m);
            if (box_meets_window<D>(m, window, d)) visit(node.child(i), static_cast<const float*>(m));
        }
        return;
    }
    // Levels fall by one along a path, so a node's buffer is never its ancestor's.
    if (window_children.size() <= static_cast<std::size_t>(level)) window_children.resize(level + 1);
    std::vector<int>& noted = window_children[level];
    if (noted.size() < static_cast<std::size_t>(count)) noted.resize(get_capacity());
    int* children = noted.data();
    int n = 0;
    for (int i = 0; i < count; i++) {
        node.mbr<D>(i, m);
        if (box_meets_window<D>(m, window, d)) children[n++] = node.child(i);
    }
    for (int j = 0; j < n; j++) walk_window<D>(children[j], block, level, window, visit);
}

}  // namespace quillon
