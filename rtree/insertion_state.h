// InsertionState: what one insertion, and the forced reinsertions it causes, works with.
//
// It owns the list of entries waiting to be (re)inserted (`re_data_cands`), the
// per-level marks of the reinsertions done during the current insertion, and
// choose-subtree's table of pairwise overlaps, kept from insertion to insertion so that
// insertion does not allocate once it has grown. The tree owns one; only insertion uses
// it. Not thread-safe.
#pragma once

#include <vector>

#include "containers/lin_list.h"

namespace quillon {

struct InsertionState {
    LinList re_data_cands;
    std::vector<bool> reinserted;  // index = level
    std::vector<float> pairwise;   // n * n overlaps of a directory node's entries
};

}  // namespace quillon
