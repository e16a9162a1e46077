// Depth-first influence search against a result set.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

void NearestSearch::influence_depth_first(const float* query, int k, const Entry* members, Entry* result,
                                          int heap_capacity, Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_members(k, "df_influence");
    search_detail::InfluenceResult best(result);
    // A zero means "no change" against that member; the candidate is scored by the others.
    search_detail::InfluenceScore score(*this, query, members, k, data_kernel, dir_kernel,
                                        search_detail::DataZeros::skip);
    // Nothing reads a pending subtree's MBR back here.
    search_detail::DepthFirstQueue queue(*this, tree_.dimension, heap_capacity, search_detail::QueueMbr::drop);

    search_detail::visit_influence(*this, score, best, queue, [&]() -> const HeapEntry* {
        while (const HeapEntry* taken = queue.pop()) {
            if (taken->key <= best.bound()) return taken;
        }
        return nullptr;
    });
}

}  // namespace quillon
