/*
 * Dispatches a nearest-neighbour or influence request to the search of the chosen discipline and
 * owns the state those searches share. The k-nearest entry point also selects between the plain
 * and the draining variant, and both entry points derive the heap threshold from the kernel pair.
 * Since all searches of one object work in the same state, they have to run one after another.
 */
#include "search/nearest_search.h"

#include "containers/heap.h"
#include "quillon/error.h"
#include "rtree/rtree.h"
#include "search/search_state.h"

namespace quillon {

namespace {

// The best-first heap's threshold: keys that know "never" keep 1e20 as the threshold,
// distances have none.
float threshold_for(const KernelPair& kernels) {
    return kernels.has_never ? kDefaultHeapThreshold : kUnboundedHeapThreshold;
}

}  // namespace

NearestSearch::NearestSearch(RTree& tree) : tree_(tree), state_(new SearchState) {}

// Defined here rather than in the header because the unique_ptr needs the complete SearchState to
// delete it, and the header only declares that type.
NearestSearch::~NearestSearch() = default;

Heap& NearestSearch::heap() { return state_->heap; }

// The pointer leads into the reused state, so a caller that needs the values beyond the next
// search has to copy them.
const float* NearestSearch::result_values() const { return state_->result_values.data(); }

int NearestSearch::default_heap_capacity(Discipline discipline) {
    return discipline == Discipline::best_first ? kDefaultHeapCapacity : kBoundedHeapCapacity;
}

int NearestSearch::knn(Discipline discipline, bool drain, const float* query, int k, Entry* results, int heap_capacity,
                       const KernelPair& kernels) {
    // Only the best-first calls take the threshold; the other two disciplines have no parameter
    // for it.
    const float threshold = threshold_for(kernels);
    switch (discipline) {
        case Discipline::best_first:
            if (!drain)
                return knn_best_first(query, k, results, heap_capacity, threshold, kDefaultPageEntries, kernels.data,
                                      kernels.dir);
            return knn_then_drain_best_first(query, k, results, heap_capacity, threshold, kDefaultPageEntries,
                                             kernels.data, kernels.dir);
        case Discipline::depth_first:
            if (!drain) return knn_depth_first(query, k, results, heap_capacity, kernels.data, kernels.dir);
            return knn_then_drain_depth_first(query, k, results, heap_capacity, kernels.data, kernels.dir);
        case Discipline::memory_bounded:
            // Leaves the switch instead of returning, so that the drain flag is checked before the
            // memory-bounded search starts; on a refusal no node has been read and the result
            // slots are untouched.
            break;
    }
    if (drain) throw Error(ErrorKind::bad_argument, "the window drain runs with the bf or df search, not hb\n");
    return knn_memory_bounded(query, k, results, heap_capacity, kernels.data, kernels.dir);
}

// Takes no drain flag, so all three disciplines are accepted. The k here is the number of members
// to score against, not the number of results, which is one.
void NearestSearch::influence(Discipline discipline, const float* query, int k, const Entry* members, Entry* result,
                              int heap_capacity, const KernelPair& kernels) {
    switch (discipline) {
        case Discipline::best_first:
            influence_best_first(query, k, members, result, heap_capacity, threshold_for(kernels), kDefaultPageEntries,
                                 kernels.data, kernels.dir);
            return;
        case Discipline::depth_first:
            influence_depth_first(query, k, members, result, heap_capacity, kernels.data, kernels.dir);
            return;
        case Discipline::memory_bounded:
            influence_memory_bounded(query, k, members, result, heap_capacity, kernels.data, kernels.dir);
            return;
    }
}

}  // namespace quillon
