// Best-first k-nearest search with the spilling heap.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

int NearestSearch::knn_best_first(const float* query, int k, Entry* results, int heap_capacity, float heap_threshold,
                                  float page_entries, Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_k(k, "bf_knn");
    search_detail::KnnScore score(*this, query, kernel_pair(data_kernel, dir_kernel));
    search_detail::KnnResults best(*this, results, k, score.reach());
    search_detail::BestFirstQueue queue(*this, tree_.dimension, heap_capacity, heap_threshold, page_entries,
                                        score.reach().refill());

    // Every pending key is at least the smallest one, so the first key above the bound ends the search.
    search_detail::visit_knn(*this, score, best, queue, [&]() -> const HeapEntry* {
        const HeapEntry* taken = queue.pop();
        return taken != nullptr && taken->key <= best.bound() ? taken : nullptr;
    });

    queue.charge_overflow(*this);
    return best.filled();
}

}  // namespace quillon
