/*
 * Collects a window query's hits into vectors, appending to what they already hold. Without mbrs,
 * ids arrive in runs; with it, each hit adds one id and 2 * dimension floats.
 */
#include "rtree/window_query.h"

namespace quillon {

void RTree::window_ids(const float* window, std::vector<int>& ids, std::vector<float>* mbrs) {
    if (mbrs == nullptr) {
        auto append = [&ids](const int* run, int n) { ids.insert(ids.end(), run, run + n); };
        visit_window(window, IdRuns<decltype(append)>{append});
        return;
    }
    const int floats = 2 * dimension;
    visit_window(window, [&ids, mbrs, floats](int id, const float* mbr) {
        ids.push_back(id);
        mbrs->insert(mbrs->end(), mbr, mbr + floats);
    });
}

}  // namespace quillon
