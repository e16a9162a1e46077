// NearestSearch: the nearest-neighbour and influence searches of one tree, in the three
// heap disciplines, with the storage they reuse from query to query.
//
// A search borrows its tree and reads it only through the tree's node reads
// (read_node_view, read_pooled_node), its root and dimension, and the I/O meter the
// best-first searches charge their heap overflow to. It owns the search heap and the
// rest of its state, so that once its arrays have grown to a query's size nothing is
// allocated per query. The tree must outlive it. Searches run one at a time; not
// thread-safe.
//
// Every search fills the caller's result slots (k for the k-nearest forms, one for the
// influence forms), best first, and leaves slots that no object reached as they were.
// The best-first forms take the heap's threshold and the overflow list's entries per
// page; their overflow's simulated page accesses count as I/O.
#pragma once

#include <memory>

#include "geometry/kernels.h"
#include "quillon/options.h"

namespace quillon {

class Entry;
class Heap;
class RTree;
struct SearchState;

class NearestSearch {
public:
    explicit NearestSearch(RTree& tree);
    ~NearestSearch();
    NearestSearch(const NearestSearch&) = delete;
    NearestSearch& operator=(const NearestSearch&) = delete;

    // k-nearest searches; each returns the number of result slots filled.
    int knn_best_first(const float* query, int k, Entry* results, int heap_capacity, float heap_threshold,
                       float page_entries, Kernel data_kernel, Kernel dir_kernel);
    int knn_depth_first(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                        Kernel dir_kernel);
    int knn_memory_bounded(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                           Kernel dir_kernel);
    // Influence searches against k members: the object that scores lowest.
    void influence_best_first(const float* query, int k, const Entry* members, Entry* result, int heap_capacity,
                              float heap_threshold, float page_entries, Kernel data_kernel, Kernel dir_kernel);
    void influence_depth_first(const float* query, int k, const Entry* members, Entry* result, int heap_capacity,
                               Kernel data_kernel, Kernel dir_kernel);
    void influence_memory_bounded(const float* query, int k, const Entry* members, Entry* result, int heap_capacity,
                                  Kernel data_kernel, Kernel dir_kernel);
    // Best-first k-nearest search with the point kernels, then the best-first influence
    // search against its results.
    void knn_then_influence(const float* query, int k, Entry* result, int heap_capacity, float heap_threshold,
                            float page_entries);
    // k-nearest searches that afterwards window-query, with the query's box, the pending
    // subtrees beyond the k-th value (their reads count; what they find is not kept).
    // Each returns the number of result slots filled.
    int knn_then_drain_best_first(const float* query, int k, Entry* results, int heap_capacity, float heap_threshold,
                                  float page_entries, Kernel data_kernel, Kernel dir_kernel);
    int knn_then_drain_depth_first(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                                   Kernel dir_kernel);

    // The search of the discipline asked for, with the heap's threshold that suits the
    // kernels ("never" keeps 1e20; distances have none) and the default overflow pages.
    // drain: the k-nearest search then drains (best-first and depth-first only; a
    // bad-argument Error otherwise). Returns the number of result slots filled.
    int knn(Discipline discipline, bool drain, const float* query, int k, Entry* results, int heap_capacity,
            const KernelPair& kernels);
    void influence(Discipline discipline, const float* query, int k, const Entry* members, Entry* result,
                   int heap_capacity, const KernelPair& kernels);
    // The heap capacity a search of the discipline gets when none is asked for: 1000
    // entries for best-first (its overflow spills to pages), 10000 for the others.
    static int default_heap_capacity(Discipline discipline);

    // The values the last k-nearest search ranked its results by, one per filled result
    // slot in the slots' order: the data kernel of each result against the query.
    const float* result_values() const;

    RTree& tree() const { return tree_; }
    // The storage the searches reuse; its contents mean nothing between searches.
    SearchState& state() { return *state_; }
    Heap& heap();

private:
    RTree& tree_;
    std::unique_ptr<SearchState> state_;
};

// Ordered insertion into a k-element result list: e goes behind every value equal to
// its own; the last slot falls off. Returns the slot it took. Requires value below
// best[k-1], else an inconsistent Error ("Error in update_rslt").
int record_result(const Entry& e, float value, Entry* results, float* best, int k);

}  // namespace quillon
