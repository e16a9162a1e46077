// Memory-bounded best-first influence search against a result set.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

void NearestSearch::influence_memory_bounded(const float* query, int k, const Entry* members, Entry* result,
                                             int heap_capacity, Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_members(k, "hb_influence");
    search_detail::InfluenceResult best(result);
    search_detail::InfluenceScore score(*this, query, members, k, data_kernel, dir_kernel,
                                        search_detail::DataZeros::skip);
    search_detail::BoundedQueue queue(*this, heap_capacity);

    // The bound is read afresh at each call, so an improvement found in the node just visited
    // already limits the next choice. It goes into the queue's pop itself, so no key check is
    // needed here as in the other disciplines.
    search_detail::visit_influence(*this, score, best, queue, [&]() { return queue.pop(best.bound()); });
}

}  // namespace quillon
