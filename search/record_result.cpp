// Ordered insertion into a k-element result list.
#include "common/error.h"
#include "rtree/entry.h"
#include "search/nearest_search.h"

namespace quillon {

int record_result(const Entry& e, float value, Entry* results, float* best, int k) {
    // A new value goes behind every equal one, so among equals the one found first ranks first.
    int i = 0;
    while (i < k && !(value < best[i])) ++i;
    if (i >= k) {
        error("Error in update_rslt\n", true, ErrorKind::inconsistent);
        return -1;
    }
    for (int j = k - 1; j > i; --j) {
        results[j].assign(results[j - 1]);
        best[j] = best[j - 1];
    }
    results[i].assign(e);
    best[i] = value;
    return i;
}

}  // namespace quillon
