// check_tree: walks a whole stored tree and verifies its structure.
//
// Verified: every node's level is one below its parent's and the leaves are at
// level 0; entry counts lie within the node capacity (non-root nodes between the
// minimum fill a split or a deletion leaves and capacity - 2); every directory
// entry's MBR is exactly the cover of its child; no block is reached twice; the
// header's counts and data-node flag match what is reachable. Every stored object's
// values are finite with low <= high in each dimension: no update stores others (the
// command shell's BUILD reads its text as it comes and may), and queries do not find
// such an object reliably (a NaN meets no window). Also gathers the
// figures `quillon stats` prints. Reads every node once, through the tree's
// cache when it has one.
#pragma once

#include <string>
#include <vector>

namespace quillon {

class RTree;

struct TreeReport {
    // Faults of the structure first, then stored values no update writes.
    std::vector<std::string> problems;
    long long bad_values = 0;  // how many of the problems are stored values
    int height = 0;      // number of levels
    int capacity = 0;    // entry slots per node
    long long data_entries = 0;
    long long data_nodes = 0;
    long long internal_nodes = 0;
    std::vector<long long> nodes_per_level;    // index = level
    std::vector<long long> entries_per_level;  // index = level
    bool ok() const { return problems.empty(); }
    // No fault but stored values: the tree can be changed safely.
    bool structure_ok() const { return problems.size() == static_cast<std::size_t>(bad_values); }
};

// Requires: the tree is idle (no operation running).
TreeReport check_tree(RTree& tree);

}  // namespace quillon
