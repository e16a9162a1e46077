// Depth-first k-nearest search: pending subtrees in (level, key) order.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

int NearestSearch::knn_depth_first(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                                   Kernel dir_kernel) {
    search_detail::require_k(k, "df_knn");
    search_detail::KnnScore score(*this, query, kernel_pair(data_kernel, dir_kernel));
    search_detail::KnnResults best(*this, results, k, score.reach());
    search_detail::DepthFirstQueue queue(*this, tree_.dimension, heap_capacity, search_detail::QueueMbr::keep);

    // Pending entries that the bound has overtaken are dropped for good as they come up.
    search_detail::visit_knn(*this, score, best, queue, [&]() -> const HeapEntry* {
        while (const HeapEntry* taken = queue.pop()) {
            if (taken->key <= best.bound()) return taken;
        }
        return nullptr;
    });

    return best.filled();
}

}  // namespace quillon
