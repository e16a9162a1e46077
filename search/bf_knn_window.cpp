// Best-first k-nearest search that window-queries the pending subtrees beyond the k-th value.
#include <memory>
#include <vector>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/search_util.h"

namespace quillon {

using search_detail::kNever;

// Finds the k nearest objects best first, but does not stop at the k-th value: subtrees beyond it
// are window-queried instead of dropped. The search ends only when the heap is empty.
void RTree::bf_knn_window(const float* query, int k, Entry* results, int heap_capacity, float heap_threshold,
                          float page_entries, Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_k(k, "bf_knn_window");
    const int d = dimension;
    // best[k - 1] is the bound. It stays at kNever until k objects are recorded, so up to then any
    // object below kNever is taken. The slot exists only for k of at least 1, hence the check of k
    // comes first.
    std::vector<float> best(k, kNever);
    Heap heap;
    heap.BFinit(d, heap_capacity, heap_threshold, search_detail::truncate_page_entries(page_entries));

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
                if (v < best[k - 1]) {
                    // An object equal to the k-th value does not displace it.
                    update_rslt(e, v, results, best.data(), k);
                    // Recorded objects take heap space too; they are skipped when they come up.
                    search_detail::make_pending(pending, e, v, 0, 2 * d);
                    heap.BFinsert(pending);
                }
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float v = dir_kernel(buffer.load(e.mbr), query, nullptr, d);
                // Every subtree is kept, however far: the drain below may still window-query it.
                search_detail::make_pending(pending, e, v, level, 2 * d);
                heap.BFinsert(pending);
            }
        }
        node.reset();

        next = -1;
        // Takes entries until one is worth reading. With k = 2 and best values 1 and 4, a subtree
        // of key 4 is read next and one of key 4.5 is drained. The bound does not move in this
        // loop and keys come up in rising order, so after the first drain the remaining subtrees
        // are drained as well.
        while (heap.BFremove(taken)) {
            if (taken.level == 0) continue;
            if (taken.key <= best[k - 1]) {
                next = taken.child;
                next_level = taken.level - 1;
                break;
            }
            search_detail::drain_subtree(*this, taken, query);
        }
    }

    search_detail::charge_overflow(*this, heap);
}

}  // namespace quillon
