// The window query without a result list: RTree::visit_window walks the tree straight
// from the node blocks' bytes and hands every data entry that meets the window to a
// visitor, with no node object and no list item.
//
// The walk reads the same blocks in the same order as range_query (depth first, in slot
// order, through read_node_bytes), so every I/O count is the same, and refuses a damaged
// node with the same checks, error kind and message as reading it into an RTNode: both
// read through the node view. Hits come in walk order; range_query's list holds them in
// the reverse order. A loaded root and the nodes loaded below it are walked in memory,
// as range_query walks them. A block's bytes are only valid until the next node read, so
// a directory node's children that meet the window are noted first, in a buffer per
// level owned by the tree and reused by every query: once those buffers exist, a query
// allocates nothing.
#pragma once

#include <cstddef>
#include <type_traits>

#include "containers/lin_list.h"
#include "geometry/mbr.h"
#include "rtree/rtree.h"

namespace quillon {

template <class Visit>
struct TakesIdRuns : std::false_type {};
template <class Take>
struct TakesIdRuns<RTree::IdRuns<Take>> : std::true_type {};
template <class Visit>
constexpr bool kTakesIdRuns = TakesIdRuns<std::decay_t<Visit>>::value;

template <class Visit>
void RTree::visit_window(const float* window, Visit&& visit) {
    if (dimension != 2 && window_mbr.size() < 2 * static_cast<std::size_t>(dimension)) window_mbr.resize(2 * dimension);
    if (root_node != nullptr) {
        // A loaded root, and the nodes loaded below it, may hold changes their blocks do
        // not: the walk takes them from memory and reads only the nodes not loaded. As
        // after any walk through the node objects, the root is let go at the end.
        try {
            if (dimension == 2) {
                walk_window_loaded<2>(*root_node, window, visit);
            } else {
                walk_window_loaded<0>(*root_node, window, visit);
            }
        } catch (...) {
            root_node.reset();  // read only: nothing is changed, nothing to write
            throw;
        }
        release_root();
        return;
    }
    if (dimension == 2) {
        walk_window<2>(root, -1, -1, window, visit);
    } else {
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

// A loaded node's entries, in slot order: a loaded child is walked in memory (its level
// checked as a node object's child is) and then let go, as the node walk lets go of every
// child it visits; any other child is read from its block.
template <int D, class Visit>
void RTree::walk_window_loaded(RTNode& node, const float* window, Visit& visit) {
    const int d = D > 0 ? D : dimension;
    for (int i = 0; i < node.entry_count; i++) {
        Entry& e = node.entries[i];
        if (!box_meets_window<D>(e.mbr, window, d)) continue;
        if (node.level == 0) {
            if constexpr (kTakesIdRuns<Visit>) {
                visit.take(&e.child, 1);
            } else {
                visit(e.child, static_cast<const float*>(e.mbr));
            }
        } else if (e.child_node != nullptr) {
            check_node_level(e.child_node->block, e.child_node->level, LevelExpectation::below(node.block, node.level));
            walk_window_loaded<D>(*e.child_node, window, visit);
            e.release_child_node();
        } else {
            walk_window<D>(e.child, node.block, node.level, window, visit);
        }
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
    // Levels fall by one along a path, so a node's buffer is never its ancestor's.
    if (window_children.size() <= static_cast<std::size_t>(level)) window_children.resize(level + 1);
    std::vector<int>& noted = window_children[level];
    if (noted.size() < static_cast<std::size_t>(count)) noted.resize(get_capacity());
    int* found = noted.data();
    // The entries that meet are noted first, without a branch per entry (every entry
    // is written, the count moves by the test's answer): a directory node's children,
    // whose bytes a child's read may reuse, and a data node's ids for a visitor of id
    // runs or else its slots, whose boxes the visitor is shown.
    const WindowMeeting<D> meeting(window, d);
    const bool note_slots = level == 0 && !kTakesIdRuns<Visit>;
    int n = 0;
    if (note_slots) {
        if (meeting.ordered()) {
            for (int i = 0; i < count; i++) {
                node.mbr<D>(i, m);
                found[n] = i;
                n += meeting.overlaps(m);
            }
        } else {
            for (int i = 0; i < count; i++) {
                node.mbr<D>(i, m);
                found[n] = i;
                n += box_meets_window<D>(m, window, d);
            }
        }
    } else if (meeting.ordered()) {
        for (int i = 0; i < count; i++) {
            node.mbr<D>(i, m);
            found[n] = node.child(i);
            n += meeting.overlaps(m);
        }
    } else {
        for (int i = 0; i < count; i++) {
            node.mbr<D>(i, m);
            found[n] = node.child(i);
            n += box_meets_window<D>(m, window, d);
        }
    }
    if (level == 0) {
        if constexpr (kTakesIdRuns<Visit>) {
            visit.take(static_cast<const int*>(found), n);
        } else {
            for (int j = 0; j < n; j++) {
                node.mbr<D>(found[j], m);
                visit(node.child(found[j]), static_cast<const float*>(m));
            }
        }
        return;
    }
    // The children are asked for all at once, so their reads overlap.
    prefetch_nodes(found, n);
    for (int j = 0; j < n; j++) walk_window<D>(found[j], block, level, window, visit);
}

}  // namespace quillon
