// SearchState: the storage that a NearestSearch reuses from query to query, so that a
// search allocates only while one of its arrays grows past its largest size so far (a
// larger k, a larger heap).
//
// It owns the search heap, the heap records a search files and takes pending subtrees
// through (one by one, or a node's together), the entry a walk decodes each node entry
// into, the kernels' operand buffers, the k-nearest searches' result records, and the
// member slots of the combined k-nearest and influence search. A search takes what it
// needs at its start and the contents mean nothing between searches. Searches run one
// at a time. Not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "containers/heap.h"
#include "containers/heap_entry.h"
#include "rtree/rt_node.h"

namespace quillon {

struct SearchState {
    // What Entry::assign copies of a recorded result, besides its MBR.
    struct HeldResult {
        int child;
        int level;
        int dimension;
        RTree* tree;
        RTNode* child_node;
    };

    Heap heap;
    HeapEntry pending;  // filed into the heap
    HeapEntry taken;    // removed from the heap
    std::vector<HeapEntry> run;  // a node's pending subtrees, filed into the heap together
    std::vector<float> operands;
    std::vector<float> result_values;
    std::vector<HeldResult> results;
    std::vector<int> result_order;
    std::vector<float> result_mbrs;
    EntryArray members;
    int member_slots = 0;
    Entry walked;  // the node entry a search's walk presents, decoded from the block


    // n heap records with MBR storage for d dimensions, at least.
    HeapEntry* run_records(std::size_t n, int d) {
        if (run.size() < n) run.resize(n);
        for (HeapEntry& r : run)
            if (r.mbr == nullptr || r.dimension != d) r.init(d);
        return run.data();
    }
    // n floats, or n records, at least; the contents are whatever they held last.
    float* operand_floats(std::size_t n) { return grown(operands, n); }
    float* result_value_floats(std::size_t n) { return grown(result_values, n); }
    HeldResult* result_records(std::size_t n) { return grown(results, n); }
    int* result_order_ints(std::size_t n) { return grown(result_order, n); }
    float* result_mbr_floats(std::size_t n) { return grown(result_mbrs, n); }
    // The walk's entry for tree `tree` of dimension d: as a node's slot is (level 0, no
    // loaded child), its MBR and child unset.
    Entry& walk_entry(int d, RTree* tree) {
        if (walked.mbr == nullptr || walked.dimension != d || walked.tree != tree) walked.init(d, tree);
        return walked;
    }
    // k entry slots of dimension d, their MBRs unset.
    Entry* member_entries(int k, int d) {
        if (k > member_slots) {
            members.allocate(k, d, nullptr);
            member_slots = k;
        }
        return &members[0];
    }

private:
    template <typename T>
    static T* grown(std::vector<T>& v, std::size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }
};

}  // namespace quillon
