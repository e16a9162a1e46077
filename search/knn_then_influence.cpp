// k-nearest search followed by the influence search on its result.
#include "geometry/kernels.h"
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_state.h"
#include "search/search_util.h"

namespace quillon {

void NearestSearch::knn_then_influence(const float* query, int k, Entry* result, int heap_capacity,
                                       float heap_threshold, float page_entries) {
    search_detail::require_k(k, "knn_influence");
    // The members' slots are the tree's, kept from query to query.
    Entry* members = state().member_entries(k, tree_.dimension);
    const int found = knn_best_first(query, k, members, heap_capacity, heap_threshold, page_entries,
                                     mindist_data_kernel, mindist_dir_kernel);
    // Slots that no object reached hold no member; a tree with fewer than k objects has them all as members.
    influence_best_first(query, found, members, result, heap_capacity, heap_threshold, page_entries,
                         influence_data_kernel, influence_dir_kernel);
}

}  // namespace quillon
