// Memory-bounded best-first k-nearest search: key order, choosing only subtrees whose
// expansion fits into the free heap slots.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

int NearestSearch::knn_memory_bounded(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                                      Kernel dir_kernel) {
    search_detail::require_k(k, "hb_knn");
    search_detail::KnnScore score(*this, query, kernel_pair(data_kernel, dir_kernel));
    search_detail::KnnResults best(*this, results, k, score.reach());
    search_detail::BoundedQueue queue(*this, heap_capacity);

    // The heap itself drops every key above the bound before it chooses.
    search_detail::visit_knn(*this, score, best, queue, [&]() { return queue.pop(best.bound()); });

    return best.filled();
}

}  // namespace quillon
