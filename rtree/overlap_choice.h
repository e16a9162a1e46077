// The least-overlap choice of choose-subtree in a node just above the data nodes, for
// 2-d trees: the entry whose enlargement to cover x adds the least overlap with its
// siblings (ties: least enlargement, then least area, then lowest slot).
//
// Four candidates are computed at a time. Lane l of a group is candidate i0 + l with
// u_l = enlarge(x, e_l); over every entry j in slot order it adds overlap(u_l, e_j) to
// with_l and overlap(e_l, e_j) to without_l, or +0 when the pair is disjoint or j is
// the candidate itself. Adding +0 leaves a sum that starts at +0 unchanged, and an
// overlap is the product over the axes of min(high) - max(low), which is what
// overlap() computes case by case, whichever rectangle comes first (up to the sign of
// a zero, which no sum keeps): so every sum, and every choice, is bitwise the one a
// loop over one candidate at a time makes, on every host. No branch depends on the data.
// Requires: n >= 1; bounds holds the entries' bounds per axis: n lows of axis 0, n
// highs of axis 0, n lows of axis 1, n highs of axis 1.
#pragma once

#include "rtree/rt_node.h"

namespace quillon {

int choose_least_overlap_2d(const EntryArray& entries, int n, const float* x, const float* bounds);

}  // namespace quillon
