// Where a test finds the nodes it damages in a stored 2-d tree of three or more levels:
// the root, its second child (mid), a directory node just above the data nodes (low:
// the first such node below mid, or the root's first child when mid is itself one) and
// low's first child (leaf, a data node), read from the file's bytes as the library lays
// them out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "rtree/entry.h"
#include "rtree/rt_node.h"
#include "rtree/rtree.h"
#include "rtree/tree_header.h"
#include "storage/block_file.h"
#include "storage/coding.h"

namespace quillon {
namespace testing_support {

// The bytes of a node block in a whole file's bytes.
// A block beyond the file throws, so a test that took an object id for a block fails
// instead of writing into memory it does not own.
inline unsigned char* node_bytes(std::vector<unsigned char>& file, int block, int block_length) {
    const std::size_t start = static_cast<std::size_t>(block + 1) * block_length;
    (void)file.at(start + block_length - 1);
    return &file.at(start);
}
inline const unsigned char* node_bytes(const std::vector<unsigned char>& file, int block, int block_length) {
    const std::size_t start = static_cast<std::size_t>(block + 1) * block_length;
    (void)file.at(start + block_length - 1);
    return &file.at(start);
}

// The child number in slot `slot` of a 2-d directory node's bytes.
inline int child_in(const unsigned char* node, int slot) {
    return get_i32(node + RTNode::kHeaderSize + static_cast<std::size_t>(slot) * Entry::size_for(2) + 8 * 2);
}

// Stores objects 1..count, squares of the given side spread over [0, 1000)^2 by two
// strides (x = 37 i mod 1000, y = 91 i mod 1000), into a new 2-d tree file.
inline void store_stride_tree(const std::string& path, int block_length, int count, float side) {
    RTree tree(path.c_str(), block_length, nullptr, 2);
    for (int i = 1; i <= count; i++) {
        std::unique_ptr<Entry> e(new Entry(2, nullptr));
        e->child = i;
        const float x = static_cast<float>((i * 37) % 1000), y = static_cast<float>((i * 91) % 1000);
        e->mbr[0] = x;
        e->mbr[1] = x + side;
        e->mbr[2] = y;
        e->mbr[3] = y + side;
        tree.insert(std::move(e));
    }
}

struct StoredLayout {
    int root = 0;
    int root_level = 0;
    int blocks = 0;
    int mid = 0;
    int low = 0;
    int leaf = 0;
    int capacity = 0;
};

// Reads mid, low and leaf only when the root is at level 2 or more (root_level says).
inline StoredLayout stored_layout(const std::vector<unsigned char>& file, int block_length) {
    StoredLayout l;
    l.root = get_i32(&file[BlockFile::kPrefixSize + TreeHeader::kRootOffset]);
    l.blocks = get_i32(&file[BlockFile::kBlockCountOffset]);
    l.capacity = node_capacity(block_length, 2);
    l.root_level = node_bytes(file, l.root, block_length)[RTNode::kLevelOffset];
    if (l.root_level < 2) return l;
    auto level_of = [&](int block) { return node_bytes(file, block, block_length)[RTNode::kLevelOffset]; };
    l.mid = child_in(node_bytes(file, l.root, block_length), 1);
    if (l.root_level == 2) {
        l.low = child_in(node_bytes(file, l.root, block_length), 0);
    } else {
        l.low = child_in(node_bytes(file, l.mid, block_length), 0);
        while (level_of(l.low) > 1) l.low = child_in(node_bytes(file, l.low, block_length), 0);
    }
    l.leaf = child_in(node_bytes(file, l.low, block_length), 0);
    return l;
}

}  // namespace testing_support
}  // namespace quillon
