// FiledHeap: the memory part of a best-first search heap while it meets no overflow
// list, as a binary min-heap.
//
// A sorted array takes the smallest key from its front, but filing a node's entries
// sorts them and moves every stored entry keyed above them, although most are never
// taken. Here each entry's record is written once, into a pool in filing order, and the
// binary heap orders 64-bit words: the key's bits made to order as the float does (0
// and -0 alike), then the filing number. The smallest word is the smallest key and,
// among equal keys, the one filed first: exactly the front of the sorted array that
// filing each entry behind its equals builds. sort_into() writes that array out.
//
// Records stay in the pool until clear(), so it holds every entry filed since: one per
// entry of the nodes a search visits (its owner bounds how many). Storage is kept
// across clear(). Keys must not be
// NaN (the sorted array orders those by its scans). Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon {

class HeapEntry;
class HeapSlots;

class FiledHeap {
public:
    // Empties the heap and the pool and sets the MBR floats per record.
    void clear(int stride);

    int size() const { return static_cast<int>(order_.size()); }
    // Entries filed since clear(): the pool's records. At most 2^32 - 1, so that
    // filing numbers fit their half of a word.
    std::size_t filings() const { return filed_; }

    // Files one entry, as HeapSlots::insert copies it. Requires: key not NaN.
    void push(float key, int level, int child, const float* mbr, int mbr_floats);
    // The smallest entry into out under the entry's assignment rules, and removed.
    // Requires: size() > 0.
    void pop(HeapEntry& out);
    // The child of heap position i (0 is the next pop; 1 and 2 hold the one after).
    // Requires: 0 <= i < size().
    int child_at(int i) const { return children_[filing(order_[i])]; }
    // Appends every entry to dest in pop order and empties the heap.
    void sort_into(HeapSlots& dest);

private:
    static std::uint32_t filing(std::uint64_t word) { return static_cast<std::uint32_t>(word); }

    std::vector<std::uint64_t> order_;  // the binary heap
    // The pool, one record per filing number.
    std::vector<float> keys_;
    std::vector<int> levels_;
    std::vector<int> children_;
    std::vector<float> mbrs_;
    int stride_ = 0;
    std::size_t filed_ = 0;  // records in the pool
};

}  // namespace quillon
