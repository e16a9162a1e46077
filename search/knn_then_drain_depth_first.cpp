// Depth-first k-nearest search that window-queries the pending subtrees beyond the bound
// as they come up.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

int NearestSearch::knn_then_drain_depth_first(const float* query, int k, Entry* results, int heap_capacity,
                                              Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_k(k, "df_knn_window");
    search_detail::KnnScore score(*this, query, kernel_pair(data_kernel, dir_kernel));
    search_detail::KnnResults best(*this, results, k, score.reach());
    search_detail::DepthFirstQueue queue(*this, tree_.dimension, heap_capacity, search_detail::QueueMbr::keep);

    search_detail::visit_nodes(
        *this,
        [&](const Entry& e) {
            const float v = score.data(e);
            if (v < best.bound()) best.record(e, v);
        },
        // Every subtree is kept, however far: it may still be window-queried when it comes up.
        [&](const Entry& e, int level) { queue.push(e, score.dir(e), level); },
        [&]() -> const HeapEntry* {
            while (const HeapEntry* taken = queue.pop()) {
                if (taken->key <= best.bound()) return taken;
                search_detail::drain_subtree(tree_, *taken, query);
            }
            return nullptr;
        });

    return best.filled();
}

}  // namespace quillon
