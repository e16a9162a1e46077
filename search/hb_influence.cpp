// Memory-bounded best-first influence search against a result set.
#include <memory>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/search_util.h"

namespace quillon {

using search_detail::kNever;

// Reads one node per round, starting at the root: leaf entries compete for the single result,
// directory entries go into the heap, and the heap then names the next node. The search ends when
// HBremove yields nothing.
void RTree::hb_influence(const float* query, int k, const Entry* members, Entry* result, int heap_capacity,
                         Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_members(k, "hb_influence");
    const int d = dimension;
    float best = kNever;
    Heap heap;
    heap.HBinit(heap_capacity, search_detail::hb_fanout(*this));

    search_detail::OperandBuffer candidate(d);
    search_detail::OperandBuffer member(d);
    HeapEntry pending;  // the memory-bounded heap carries no MBRs
    HeapEntry taken;

    // A block number of -1 means no node is left, while a level of -1 accompanies the root, whose
    // level is not known before it is read.
    int next = root;
    int next_level = -1;
    while (next != -1) {
        std::unique_ptr<RTNode> node = read_node(next, next_level);
        const int n = node->entry_count;
        const int level = node->level;
        if (level == 0) {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float score = search_detail::influence_score(data_kernel, candidate.load(e.mbr), members, k,
                                                                   query, d, member, true);
                // The address of best stands in for a list of one value, matching the length 1
                // passed last.
                if (score < best) update_rslt(e, score, result, &best, 1);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float score = search_detail::influence_score(dir_kernel, candidate.load(e.mbr), members, k,
                                                                   query, d, member, false);
                if (search_detail::below_never(score)) {
                    search_detail::make_pending(pending, e, score, level, 0);
                    heap.HBinsert(pending);
                }
            }
        }
        // The node is given up before the heap is asked for the next one, so no two nodes are held
        // at once.
        node.reset();

        next = -1;
        if (heap.HBremove(taken, best)) {
            next = taken.child;
            // The pending entry was queued with the level of the node that contained it, so its
            // child lies one lower: an entry from a level 2 node leads to a node of level 1.
            next_level = taken.level - 1;
        }
    }
}

}  // namespace quillon
