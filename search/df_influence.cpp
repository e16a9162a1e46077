// Depth-first influence search against a result set.
#include <cstring>
#include <memory>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/search_util.h"

namespace quillon {

using search_detail::kNever;

void RTree::df_influence(const float* query, int k, const Entry* members, Entry* result, int heap_capacity,
                         Kernel data_kernel, Kernel dir_kernel) {
    search_detail::require_members(k, "df_influence");
    const int d = dimension;
    float best = kNever;
    Heap heap;
    heap.DFinit(heap_capacity, d);

    search_detail::OperandBuffer candidate(d);
    search_detail::OperandBuffer member(d);
    // The heap slots have MBR storage, but nothing reads an MBR back: the pending record's
    // MBR is zeroed once instead of being filled for every entry.
    HeapEntry pending;
    pending.init(d);
    std::memset(pending.mbr, 0, sizeof(float) * 2 * d);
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
                // A zero means "no change" against that member; the candidate is scored by the others.
                const float score = search_detail::influence_score(data_kernel, candidate.load(e.mbr), members, k,
                                                                   query, d, member, true);
                if (score < best) update_rslt(e, score, result, &best, 1);
            }
        } else {
            for (int i = 0; i < n; ++i) {
                const Entry& e = node->entries[i];
                const float score = search_detail::influence_score(dir_kernel, candidate.load(e.mbr), members, k,
                                                                   query, d, member, false);
                if (search_detail::below_never(score)) {
                    pending.key = score;
                    pending.level = level;
                    pending.child = e.child;
                    heap.DFinsert(pending);
                }
            }
        }
        node.reset();

        bool got = heap.DFremove(taken);
        while (got && taken.key > best) got = heap.DFremove(taken);
        next = -1;
        if (got) {
            next = taken.child;
            next_level = taken.level - 1;
        }
    }
}

}  // namespace quillon
