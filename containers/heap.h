// Heap: the priority list of pending subtrees that the nearest-neighbour searches keep.
//
// One object serves one query at a time and is started for one of three
// disciplines (start_*), then used only with that discipline's push_* and pop_*:
//  - best-first with spill (*_best_first): ascending key; at most `capacity` entries in
//    memory, the rest in the owned overflow list `disk`, whose accesses are charged in
//    disk->io;
//  - depth-first (*_depth_first): ascending level, then ascending key; bounded, no spill;
//  - memory-bounded best-first (*_memory_bounded): ascending key; bounded, no spill;
//    removal skips entries whose expansion could overflow the remaining memory.
// Equal order values leave in insertion order; between memory and the overflow list
// the tie goes to memory. Entries are copied in and out by value; the caller keeps
// its HeapEntry objects. Every threshold raise makes progress: when adding the step no
// longer changes the float, the threshold moves to the next float up. Memory slots are
// stored in flat arrays that grow on demand and are kept from one start to the next. Capacity
// failures throw an Error of kind capacity whose message belongs on standard output.
// Not thread-safe; one owner.
#pragma once

#include <memory>
#include <vector>

#include "common/infinity.h"
#include "containers/heap_disk.h"
#include "containers/heap_entry.h"
#include "containers/heap_filed.h"
#include "containers/heap_slots.h"

namespace quillon {

// How pop_best_first refills an empty memory part from the overflow list.
enum class Refill {
    once,          // one raise by the step per call: false while the list's first key lies above it
    to_first_key,  // as many whole steps as the list's first key needs: false only when nothing is left
};

// The settings every front end gives a best-first search's heap: 1000 entries in memory,
// no threshold, overflow pages of 30 entries.
constexpr int kDefaultHeapCapacity = 1000;
// The depth-first and memory-bounded searches have no overflow: their default heap.
constexpr int kBoundedHeapCapacity = 10000;
constexpr float kDefaultHeapThreshold = kInfinity;
constexpr float kDefaultPageEntries = 30.0f;
// The threshold of searches whose keys know no "never" (the point kernels): above every key.
constexpr float kUnboundedHeapThreshold = kAboveAll;

class Heap {
public:
    int fanout = 0;          // memory-bounded only: per-node branching figure for pop_memory_bounded
    int capacity = 0;        // entries held in memory at most
    float threshold = 0.0f;  // best-first only: keys above it bypass memory
    float step = 0.0f;       // best-first only: added to threshold whenever memory runs empty
    std::unique_ptr<HeapDisk> disk;  // overflow list; used by best-first only

    Heap();
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;

    // Entries currently held in memory.
    int count() const { return filed_mode_ ? filed_.size() : slots_.size(); }
    // Memory slot i in discipline order. Requires: 0 <= i < count().
    float key_at(int i) const { return sorted().key(i); }
    int level_at(int i) const { return sorted().level(i); }
    int child_at(int i) const { return sorted().child(i); }
    // The child of one of the entries the next removals take (the first, then likely
    // ones), for reading ahead; sorts nothing. Requires: 0 <= i < count().
    int upcoming_child(int i) const { return filed_mode_ ? filed_.child_at(i) : slots_.child(i); }

    // Requires: page_entries >= 1.
    void start_best_first(int d, int capacity, float threshold, int page_entries);
    void push_best_first(const HeapEntry& e);
    // push_best_first of an entry with these fields, when it lands in memory with
    // nothing reaching the overflow list and no sorting (it is then filed in filing
    // order, see below); false, with nothing done, otherwise. Requires: mbr holds
    // mbr_floats floats.
    bool file_best_first(float key, int level, int child, const float* mbr, int mbr_floats) {
        if (!filed_mode_ || !(key <= threshold) || !may_file(1)) return false;
        filed_.push(key, level, child, mbr, mbr_floats);
        return true;
    }
    // push_best_first(run[0]), ..., push_best_first(run[n-1]) in this order, with the same outcome;
    // when none of them can reach the overflow list, they go in by one merge.
    void push_run_best_first(const HeapEntry* run, int n);
    // Removes the smallest key into out; false when nothing qualifies (see Refill).
    bool pop_best_first(HeapEntry& out, Refill refill = Refill::once);

    void start_depth_first(int capacity, int d);
    void push_depth_first(const HeapEntry& e);
    bool pop_depth_first(HeapEntry& out);

    // Memory slots carry no MBR.
    void start_memory_bounded(int capacity, int fanout);
    void push_memory_bounded(const HeapEntry& e);
    // Drops every key above bound for good, then removes the first entry in key
    // order whose expansion fits into the free slots; false when the heap is empty.
    bool pop_memory_bounded(HeapEntry& out, float bound);

private:
    void insert_at(const HeapEntry& e, int pos);
    void remove_at(int i);
    void cut_above(float bound);
    void check_size();
    void raise_threshold(Refill refill);
    // Whether n more entries may be filed in filed mode: none reaches the overflow list.
    bool may_file(int n) const {
        return disk->count() == 0 && count() <= capacity - n && filed_.filings() + n <= filing_limit_;
    }
    // Leaves filed mode: the sorted slots take its entries, in order.
    void leave_filed_mode() const;
    const HeapSlots& sorted() const {
        leave_filed_mode();
        return slots_;
    }

    // A best-first heap starts in filed mode: its memory part is filed_, as long as no
    // entry reaches the overflow list. The first filing that might, or a look at a slot,
    // sorts its entries into slots_ for the rest of the search. The order, and so every
    // outcome, is the same either way; the const accessors may switch.
    // Its pool keeps the records of entries taken out as well, so filed mode also ends
    // after filing_limit_ entries (a few times the capacity): a long search keeps no
    // more memory than the sorted slots would.
    mutable bool filed_mode_ = false;
    mutable FiledHeap filed_;
    std::size_t filing_limit_ = 0;
    mutable HeapSlots slots_;
    std::vector<int> run_order_;  // push_run_best_first's scratch, kept across queries
};

}  // namespace quillon
