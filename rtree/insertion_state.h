// InsertionState: what one insertion, and the forced reinsertions it causes, works with.
//
// It owns the list of entries waiting to be (re)inserted (`re_data_cands`), the
// per-level marks of the reinsertions done during the current insertion, the entry each
// waiting candidate is rebuilt in, forced reinsertion's second slot array, and
// choose-subtree's per-dimension bounds and meeting marks, all kept from insertion to
// insertion so that insertion does not allocate once it has grown. The tree owns one;
// only insertion uses it. Not thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "containers/lin_list.h"
#include "rtree/entry.h"
#include "rtree/rt_node.h"

namespace quillon {

struct InsertionState {
    LinList re_data_cands;
    std::vector<bool> reinserted;  // index = level
    std::unique_ptr<Entry> candidate;
    // Swapped with a data node's slots by forced reinsertion, and kept.
    EntryArray spare_entries;
    // A directory node's entry bounds, per dimension n lows then n highs, and for each
    // entry whether it meets the rectangle at hand (padded to a multiple of 8 with 0).
    std::vector<float> bounds;
    std::vector<unsigned char> meets;
};

}  // namespace quillon
