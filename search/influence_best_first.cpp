// Best-first influence search: the data entry that scores lowest against a result set.
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_loop.h"

namespace quillon {

void NearestSearch::influence_best_first(const float* query, int k, const Entry* members, Entry* result,
                                         int heap_capacity, float heap_threshold, float page_entries,
                                         Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_members(k, "bf_influence");
    search_detail::InfluenceResult best(result);
    // Zeros count in the minimum, and a candidate scoring 0 (a member itself, or one
    // already as close as a member) is no change and never the result.
    search_detail::InfluenceScore score(*this, query, members, k, data_kernel, dir_kernel,
                                        search_detail::DataZeros::disqualify);
    search_detail::BestFirstQueue queue(*this, tree_.dimension, heap_capacity, heap_threshold, page_entries);

    search_detail::visit_influence(*this, score, best, queue, [&]() -> const HeapEntry* {
        const HeapEntry* taken = queue.pop();
        return taken != nullptr && taken->key <= best.bound() ? taken : nullptr;
    });

    queue.charge_overflow(*this);
}

}  // namespace quillon
