// Best-first influence search: the data entry that scores lowest against a result set.
#include <memory>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/search_util.h"

namespace quillon {

using search_detail::kNever;

// Reads one node at a time, starting at the root, and lets the heap choose the next. Objects can
// lower best, and directory entries wait in the heap under their score. The result is right only
// if dir_kernel never scores a subtree above an object inside it that could win.
void RTree::bf_influence(const float* query, int k, const Entry* members, Entry* result, int heap_capacity,
                         float heap_threshold, float page_entries, Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_members(k, "bf_influence");
    const int d = dimension;
    float best = kNever;
    Heap heap;
    heap.BFinit(d, heap_capacity, heap_threshold, search_detail::truncate_page_entries(page_entries));

    search_detail::OperandBuffer candidate(d);
    search_detail::OperandBuffer member(d);
    HeapEntry pending;
    pending.init(d);
    HeapEntry taken;
    taken.init(d);

    int next = root;
    // No heap entry gives the root's level, so -1 is passed for it; later nodes are expected one
    // level below the entry that led to them.
    int next_level = -1;
    while (next != -1) {
        std::unique_ptr<RTNode> node = read_node(next, next_level);
        const int n = node->entry_count;
        const int level = node->level;
        if (level == 0) {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                // Zeros count in the minimum, and a candidate scoring 0 (a member itself, or one
                // already as close as a member) is no change and never the result.
                const float score = search_detail::influence_score(data_kernel, candidate.load(e.mbr), members, k,
                                                                   query, d, member, false);
                if (score < best && score != 0.0f) update_rslt(e, score, result, &best, 1);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float score = search_detail::influence_score(dir_kernel, candidate.load(e.mbr), members, k,
                                                                   query, d, member, false);
                // A subtree scoring kNever or more could not beat even the starting value of best,
                // so it takes no heap space.
                if (search_detail::below_never(score)) {
                    search_detail::make_pending(pending, e, score, level, 2 * d);
                    heap.BFinsert(pending);
                }
            }
        }
        node.reset();

        next = -1;
        // The lowest key comes up first, so one above best ends the search: with best 5, keys 3
        // and 5 are read and 6 stops it. An empty heap leaves next at -1 and ends it too.
        if (heap.BFremove(taken) && taken.key <= best) {
            next = taken.child;
            next_level = taken.level - 1;
        }
    }

    search_detail::charge_overflow(*this, heap);
}

}  // namespace quillon
