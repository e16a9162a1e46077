// RTNode: the in-memory form of one node block of a tree file.
//
// Node block layout (block length bytes, integers little-endian):
//   offset 0   1 byte                 level (0 = data node)
//   offset 1   4 bytes                entry_count, int32
//   offset 5   entry_count * (8d+4)   the entries in slot order (see entry.h)
//   rest of the block                 zeros (carry no information)
//
// capacity = (block length - 5) / (8d + 4). A node at rest holds at most
// capacity - 2 entries: insertion treats capacity - 1 as overflow.
// A node is read when constructed and written back, if dirty and its bytes changed,
// when destroyed; loaded children hang off their parent's entries and die with it. A
// node changed in one entry only (a child's rectangle grew, an entry was entered) has
// just that entry and the count encoded into the bytes it holds of its block, which
// then equal what encoding the whole node gives. A
// node of a failed tree, or one destroyed while an exception unwinds the stack (it may
// be half changed), is never written: the latter marks its tree failed. A write-back
// that fails marks the tree failed with that error, which the tree's next step rethrows.
#pragma once

#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "rtree/entry.h"
#include "rtree/node_view.h"

namespace quillon {

class LinList;

// What an insertion into a subtree left for its parent: a new sibling to enter (split),
// entries waiting for reinsertion (reinsert), or nothing (none).
enum class Overflow { split, reinsert, none };
// What a deletion from a subtree found: not the object (not_found), the object removed
// (done), or the object removed and the node dissolved, its entries orphaned (underflow).
enum class Removal { not_found, done, underflow };

// A node's slot array: capacity entries whose MBRs live in one shared float pool.
class EntryArray {
public:
    void allocate(int capacity, int dimension, RTree* tree);
    bool allocated() const { return slots != nullptr; }
    Entry& operator[](int i) { return slots[i]; }
    const Entry& operator[](int i) const { return slots[i]; }
    void swap(EntryArray& other) noexcept {
        slots.swap(other.slots);
        pool.swap(other.pool);
    }

private:
    std::unique_ptr<Entry[]> slots;
    std::unique_ptr<float[]> pool;
};

class RTNode {
public:
    // The node header: the level byte, then the entry count.
    static constexpr int kHeaderSize = NodeView::kHeaderSize;
    static constexpr int kLevelOffset = NodeView::kLevelOffset;
    static constexpr int kCountOffset = NodeView::kCountOffset;

    // New node: appends a fresh block to the tree's file; the caller sets level.
    explicit RTNode(RTree* tree);
    // Reads the node stored in block `block`.
    RTNode(RTree* tree, int block);
    ~RTNode();
    // Reuse of a node object (the tree keeps spares), so that a node visit allocates
    // nothing: the node becomes what RTNode(tree, block) or RTNode(tree) would make,
    // keeping its entry storage. Requires: retired (clean, no loaded children).
    void reload(int block);
    void renew();
    // What destruction does before the storage goes: writes the node back if dirty
    // (under the same rules) and drops the loaded children, last slot first; the
    // slots are then as a fresh node's.
    void retire();
    RTNode(const RTNode&) = delete;
    RTNode& operator=(const RTNode&) = delete;

    void read_from_buffer(const unsigned char* bytes);
    void write_to_buffer(unsigned char* bytes) const;
    // The cover of entries[0 .. entry_count-1]. Requires: entry_count >= 1.
    std::unique_ptr<float[]> get_mbr() const;
    void get_mbr(float* out) const;
    void print() const;

    // Insertion. enter copies d into the next slot, and d's loaded child moves with it.
    void enter(Entry& d);
    void enter(std::unique_ptr<Entry> d) { enter(*d); }
    int choose_subtree(const float* mbr);
    Overflow insert(Entry& d, RTNode** sibling);
    Overflow insert(std::unique_ptr<Entry> d, RTNode** sibling) { return insert(*d, sibling); }
    void split(RTNode* sibling);
    // Returns the size of group 1 and fills order with the n slot indices.
    int split_distribution(const float* const* mbrs, int n, std::vector<int>& order) const;

    // Deletion and its read-only walks.
    Removal delete_entry(const Entry& e);
    bool find_entry(const Entry& e);
    int count_data_entries();

    void range_query(const float* query, LinList* result);

    unsigned char level = 0;
    int block = -1;
    int entry_count = 0;
    EntryArray entries;
    // Whether the node is to be written back. Every change of the entries is marked:
    // slot by slot where one entry alone changed, else as a change of the whole node.
    bool dirty() const { return dirty_; }
    void mark_changed() {
        dirty_ = true;
        patch_slot_ = kWholeNode;
    }
    void mark_entry_changed(int slot) {
        dirty_ = true;
        if (patch_slot_ == kNoEntry) {
            patch_slot_ = slot;
        } else if (patch_slot_ != slot) {
            patch_slot_ = kWholeNode;
        }
    }
    // Written back, as the algorithm asks, though no entry changed: the cache's slots
    // move as for a write, and nothing reaches the file.
    void mark_visited() { dirty_ = true; }
    // Not written back. The bytes held of the block are no longer trusted to match the
    // entries, so that a later write-back encodes the whole node.
    void mark_clean() {
        dirty_ = false;
        patch_slot_ = kWholeNode;
    }
    int capacity = 0;
    int dimension = 0;
    RTree* tree = nullptr;

private:
    static constexpr int kNoEntry = -1;
    static constexpr int kWholeNode = -2;

    int uncaught_at_birth_ = std::uncaught_exceptions();
    bool dirty_ = false;
    // What changed since `stored` was read or written: no entry, the one slot named,
    // or anything (the whole node is encoded).
    int patch_slot_ = kWholeNode;
    // Whether `stored` is known to be exactly the encoding of what it holds: true once
    // written, or once its bytes past the entries were found to be zeros.
    bool stored_exact_ = false;
    // The block's bytes as read (or appended, or last written): a write-back of the
    // same bytes writes nothing.
    std::unique_ptr<unsigned char[]> stored;
    std::unique_ptr<unsigned char[]> entry_bytes;  // one entry's encoding, for patches

    void setup(RTree* tree);
    void write_back();
    // The write-back of a node changed in patch_slot_ (or nowhere) alone: true when it
    // was done, false when the whole node must be encoded instead.
    bool write_back_patch();
    void append_empty_block();
    void read_block_in(int block_number);
    void reinsert_farthest();
    Removal dissolve_if_underfull(int item_level);
    RTNode* split_off(bool data_node);
    // Loads the child of slot i and checks that its level fits under this node.
    RTNode* child_at(int i);
};

// Node capacity for a block length and dimension.
inline int node_capacity(int block_length, int dimension) {
    if (dimension < 1 || block_length < RTNode::kHeaderSize) return 0;
    return static_cast<int>((static_cast<long long>(block_length) - RTNode::kHeaderSize) / Entry::size_for(dimension));
}
// Entries a node at rest holds at most: insertion treats capacity - 1 as overflow.
inline int max_resting_entries(int capacity) { return capacity - 2; }

// The policy numbers: a split leaves each group, and a deletion every node but the root,
// at least 40 % of the entries (rounded up); a forced reinsertion gives up 30 % of an
// overflowing data node's entries (rounded down).
constexpr double kMinFillShare = 0.4;
constexpr double kReinsertShare = 0.3;
inline int min_fill(int entries) { return static_cast<int>(std::ceil(kMinFillShare * entries)); }
inline int reinsert_count(int entries) { return static_cast<int>(entries * kReinsertShare); }
// Whether the split and forced reinsertion can serve nodes of this capacity: the split
// needs one distribution at least (not 0-2, 4) and a forced reinsertion must give up one
// entry at least (not 3, where 30 % of 2 entries is none and the node stays overfull).
inline bool capacity_supported(int capacity) { return capacity >= 5; }

}  // namespace quillon
