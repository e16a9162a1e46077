// HeapDisk: the overflow list of the best-first search heap, a simulated sorted file.
//
// It holds the pending entries that did not fit into the heap's memory part, sorted
// ascending by key (equal keys in insertion order), and charges every access as
// simulated page reads and writes of `page_entries` entries per page in `io`. The
// best-first searches add `io` to their I/O cost. The list is bounded: the insertion
// that would bring it to `kMaxEntries` entries fails (kind capacity). Storage is allocated
// on demand (never the full bound up front) and kept across init().
// Not thread-safe; one owner.
#pragma once

#include "containers/heap_slots.h"

namespace quillon {

class HeapEntry;

class HeapDisk {
public:
    static constexpr int kMaxEntries = 100000;
    int io = 0;              // simulated page accesses since init
    int page_entries = 0;    // B, entries per simulated page

    HeapDisk() = default;
    HeapDisk(const HeapDisk&) = delete;
    HeapDisk& operator=(const HeapDisk&) = delete;

    // Empties the list for entries of dimension d and resets io.
    // Requires: page_entries >= 1 (fatal otherwise: the charges divide by it).
    void init(int page_entries, int d);

    int count() const { return slots_.size(); }
    // Requires: count() > 0.
    float first_key() const { return slots_.key(0); }

    void insert(const HeapEntry& e);
    void insert(float key, int level, int child, const float* mbr, int mbr_floats);

    // Moves the leading entries with key <= bound, at most max_n of them, into
    // dest[0 ...] (entry assignment rules) and returns how many were moved.
    int take(HeapEntry* dest, int max_n, float bound);
    // The same into an element store, which is emptied first.
    int take(HeapSlots& dest, int max_n, float bound);

private:
    int count_leading(int max_n, float bound) const;
    void charge(double pages);
    void finish_take(int n);
    void require_init() const;

    HeapSlots slots_;
    bool ready_ = false;
};

}  // namespace quillon
