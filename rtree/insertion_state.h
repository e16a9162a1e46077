// InsertionState: what one insertion, and the forced reinsertions it causes, works with.
//
// It owns the list of entries waiting to be (re)inserted (`pending_inserts`), the
// per-level marks of the reinsertions done during the current insertion, the entry each
// waiting candidate is rebuilt in, forced reinsertion's second slot array, and
// choose-subtree's per-dimension bounds and meeting marks, forced reinsertion's and the
// split's working arrays, the two slot arrays a split fills, and the entry through which
// a split-off node enters its parent, all kept from insertion to insertion so that
// insertion does not allocate once it has grown. The tree owns one; only insertion uses
// it. Not thread-safe.
#pragma once

#include <memory>
#include <vector>

#include "containers/lin_list.h"
#include "geometry/mbr.h"
#include "rtree/entry.h"
#include "rtree/rt_node.h"

namespace quillon {

struct InsertionState {
    LinList pending_inserts;
    std::vector<bool> reinserted;  // index = level
    std::unique_ptr<Entry> candidate;
    // Swapped with a data node's slots by forced reinsertion, and kept.
    EntryArray spare_entries;
    // A directory node's entry bounds, per dimension n lows then n highs, and for each
    // entry whether it meets the rectangle at hand (padded to a multiple of 8 with 0).
    std::vector<float> bounds;
    std::vector<unsigned char> meets;

    // Forced reinsertion: the node's centre, and its entries keyed by their distance to it.
    struct KeyedRecord {
        float key;
        SortRecord rec;
    };
    std::vector<float> center;
    std::vector<KeyedRecord> reinsert_records;

    // The split: the entries' MBRs, the records sorted by lower and by upper bounds with
    // the boxes of their prefixes and suffixes, and the order chosen.
    std::vector<const float*> split_mbrs;
    std::vector<SortRecord> by_low, by_high;
    std::vector<float> low_prefix, low_suffix, high_prefix, high_suffix;
    std::vector<int> split_order;
    // The split fills these and swaps them with the two nodes' slots, so they hold the
    // nodes' former slots until the next split.
    EntryArray split_groups[2];

    // Filled with a split-off node's cover and block, then entered into the parent.
    std::unique_ptr<Entry> parent_entry;
};

}  // namespace quillon
