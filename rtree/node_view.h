// NodeView: one node block's bytes, decoded where they lie. Every reader of a node (the
// window walk, the nearest-neighbour walks, the join, the browser and RTNode itself)
// gets its view from RTree::view_node, which refuses a damaged block with the one set of
// checks: the count fits the node, a directory node has entries, its child numbers name
// blocks of the file, and the level is what the reader expects. The view borrows the
// block's bytes: it is valid until the next node I/O of its tree or its cache.
#pragma once

#include "rtree/entry.h"
#include "storage/coding.h"

namespace quillon {

// The level a reader expects of the node it reads.
struct LevelExpectation {
    enum class Rule { any, root, exactly, below_parent };
    Rule rule = Rule::any;
    int level = -1;         // exactly: this level; below_parent: the parent's
    int parent_block = -1;  // below_parent

    // Any level (a node read by block number alone).
    static LevelExpectation any() { return {}; }
    // The tree's root: its level agrees with the header's data-node flag.
    static LevelExpectation root() { return {Rule::root, -1, -1}; }
    // A given level (< 0: any), as a directory entry one level up names its child.
    static LevelExpectation exactly(int level) { return {level < 0 ? Rule::any : Rule::exactly, level, -1}; }
    // The child of node parent_block, of level parent_level: one level below it.
    static LevelExpectation below(int parent_block, int parent_level) {
        return {Rule::below_parent, parent_level, parent_block};
    }
};

class NodeView {
public:
    // The block's header and entries: level byte, entry count, then the entries.
    static constexpr int kHeaderSize = 5;
    static constexpr int kLevelOffset = 0;
    static constexpr int kCountOffset = 1;

    NodeView(const unsigned char* bytes, int dimension)
        : slots_(bytes + kHeaderSize),
          level_(bytes[kLevelOffset]),
          count_(get_i32(bytes + kCountOffset)),
          dimension_(dimension),
          size_(static_cast<int>(Entry::size_for(dimension))) {}

    int level() const { return level_; }
    int count() const { return count_; }
    bool data_node() const { return level_ == 0; }
    // The stored bytes of entry i: the MBR's 2*d floats, then the child number.
    const unsigned char* entry(int i) const { return slots_ + static_cast<long long>(size_) * i; }
    int child(int i) const { return get_i32(entry(i) + 8 * dimension_); }
    // Entry i's MBR into out (2*d floats). D > 0 fixes the dimension at compile time, so
    // the copy is one of fixed size on a little-endian host.
    template <int D = 0>
    void mbr(int i, float* out) const {
        get_f32s(entry(i), out, 2 * (D > 0 ? D : dimension_));
    }
    template <int D = 0>
    void get(int i, Entry& e) const {
        const int n = 2 * (D > 0 ? D : dimension_);
        const unsigned char* p = entry(i);
        get_f32s(p, e.mbr, n);
        e.child = get_i32(p + 4 * n);
    }

private:
    const unsigned char* slots_;
    int level_;
    int count_;
    int dimension_;
    int size_;
};

}  // namespace quillon
