// Memory-bounded best-first k-nearest search: key order, choosing only subtrees whose
// expansion fits into the free heap slots.
#include <memory>
#include <vector>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/search_util.h"

namespace quillon {

using search_detail::kNever;

int RTree::hb_knn(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                  Kernel dir_kernel) {
    // Has to come first, because the vector below is sized by k and the search indexes best[k -
    // 1], which needs k to be at least 1.
    search_detail::require_k(k, "hb_knn");
    const int d = dimension;
    // Holds the k smallest values so far in ascending order; the last one is the bound for objects
    // and for the heap. It stays at kNever until k objects have been recorded, so nothing is cut
    // off by distance before then.
    std::vector<float> best(k, kNever);
    Heap heap;
    heap.HBinit(heap_capacity, search_detail::hb_fanout(*this));

    search_detail::OperandBuffer buffer(d);
    HeapEntry pending;  // the memory-bounded heap carries no MBRs
    HeapEntry taken;
    int recorded = 0;

    int next = root;
    int next_level = -1;
    while (next != -1) {
        std::unique_ptr<RTNode> node = read_node(next, next_level);
        const int n = node->entry_count;
        const int level = node->level;
        if (level == 0) {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float v = data_kernel(buffer.load(e.mbr), query, nullptr, d);
                // The comparison is strict, so an object that only ties with the k-th value does
                // not displace the one found earlier.
                if (v < best[k - 1]) {
                    update_rslt(e, v, results, best.data(), k);
                    ++recorded;
                }
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float v = dir_kernel(buffer.load(e.mbr), query, nullptr, d);
                if (search_detail::below_never(v)) {
                    search_detail::make_pending(pending, e, v, level, 0);
                    heap.HBinsert(pending);
                }
            }
        }
        node.reset();

        next = -1;
        if (heap.HBremove(taken, best[k - 1])) {
            next = taken.child;
            next_level = taken.level - 1;
        }
    }
    // The counter also includes objects that were pushed out again later, hence the cap: with k =
    // 3, five insertions give 3, while two insertions give 2 and leave the third slot unfilled.
    return recorded < k ? recorded : k;
}

}  // namespace quillon
