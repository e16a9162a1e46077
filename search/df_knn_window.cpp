// Depth-first k-nearest search that window-queries the pending subtrees beyond the bound
// as they come up.
#include <memory>
#include <vector>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/search_util.h"

namespace quillon {

using search_detail::kNever;

// Each subtree put on the heap is later either read as a node or drained by a window query, so
// none is dropped. Objects go only to the results and not to the heap, so no entry taken from it
// has to be skipped.
void RTree::df_knn_window(const float* query, int k, Entry* results, int heap_capacity, Kernel data_kernel,
                          Kernel dir_kernel) {
    search_detail::require_k(k, "df_knn_window");
    const int d = dimension;
    std::vector<float> best(k, kNever);
    Heap heap;
    heap.DFinit(heap_capacity, d);

    search_detail::OperandBuffer buffer(d);
    HeapEntry pending;
    pending.init(d);
    HeapEntry taken;
    taken.init(d);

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
                if (v < best[k - 1]) update_rslt(e, v, results, best.data(), k);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float v = dir_kernel(buffer.load(e.mbr), query, nullptr, d);
                // Inserted without testing the bound, which may still shrink before the entry
                // comes up; the choice between reading and draining is made then.
                search_detail::make_pending(pending, e, v, level, 2 * d);
                heap.DFinsert(pending);
            }
        }
        node.reset();

        next = -1;
        // Keys need not come up in order here, so a subtree beyond the bound says nothing about
        // the next one. With a bound of 4 and keys 6 then 3, the first is drained and the second
        // is read.
        while (heap.DFremove(taken)) {
            if (taken.key <= best[k - 1]) {
                next = taken.child;
                next_level = taken.level - 1;
                break;
            }
            search_detail::drain_subtree(*this, taken, query);
        }
    }
}

}  // namespace quillon
