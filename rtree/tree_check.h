// check_tree: walks a whole stored tree and verifies its structure.
//
// Verified: every node's level is one below its parent's and the leaves are at
// level 0; entry counts lie within the node capacity (non-root nodes between the
// minimum fill a split or a deletion leaves and capacity - 2); every directory
// entry's MBR is exactly the cover of its child; no block is reached twice; the
// header's counts and data-node flag match what is reachable. Also gathers the
// figures `quillon stats` prints. Reads every node once, through the tree's
// cache when it has one.
#pragma once

#include <string>
#include <vector>

namespace quillon {

class RTree;

struct TreeReport {
    std::vector<std::string> problems;
    int height = 0;      // number of levels
    int capacity = 0;    // entry slots per node
    long long data_entries = 0;
    long long data_nodes = 0;
    long long internal_nodes = 0;
    std::vector<long long> nodes_per_level;    // index = level
    std::vector<long long> entries_per_level;  // index = level
    bool ok() const { return problems.empty(); }
};

// Requires: the tree is idle (no operation running).
TreeReport check_tree(RTree& tree);

}  // namespace quillon
