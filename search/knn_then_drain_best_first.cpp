// Best-first k-nearest search that window-queries the pending subtrees beyond the k-th value.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

int NearestSearch::knn_then_drain_best_first(const float* query, int k, Entry* results, int heap_capacity,
                                             float heap_threshold, float page_entries, Kernel data_kernel,
                                             Kernel dir_kernel) {
    search_detail::require_k(k, "bf_knn_window");
    search_detail::KnnScore score(*this, query, kernel_pair(data_kernel, dir_kernel));
    search_detail::KnnResults best(*this, results, k, score.reach());
    search_detail::BestFirstQueue queue(*this, tree_.dimension, heap_capacity, heap_threshold, page_entries,
                                        score.reach().refill());

    search_detail::visit_nodes(
        *this,
        [&](const Entry& e) {
            const float v = score.data(e);
            if (v < best.bound()) {
                best.record(e, v);
                // Recorded objects take heap space too; they are skipped when they come up.
                queue.push(e, v, 0);
            }
        },
        // Every subtree is kept, however far: the drain below may still window-query it.
        [&](const Entry& e, int level) { queue.push(e, score.dir(e), level); },
        // Once the first subtree above the bound comes up, all later ones are above it too:
        // the rest of the heap is drained through window queries.
        [&]() -> const HeapEntry* {
            while (const HeapEntry* taken = queue.pop()) {
                if (taken->level == 0) continue;
                if (taken->key <= best.bound()) return taken;
                search_detail::drain_subtree(tree_, *taken, query);
            }
            return nullptr;
        });

    queue.charge_overflow(*this);
    return best.filled();
}

}  // namespace quillon
