// Pieces shared by the nearest-neighbour searches: the operand buffer handed to the
// kernels, the checks of the caller's k, the truncation of the overflow page size,
// the memory-bounded heap's fanout, the overflow charge of the best-first searches, and
// the reach of a kernel pair (whether its values know "never").
//
// An OperandBuffer belongs to one search and is reused for every entry it scores: each
// load() presents the kernels with exactly what a freshly zeroed 4*d-float buffer with
// the MBR in its first 2*d floats would hold, without allocating per entry.
// Not thread-safe; one owner.
#pragma once

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/infinity.h"
#include "containers/heap.h"
#include "containers/lin_list.h"
#include "geometry/kernels.h"
#include "geometry/mbr.h"
#include "rtree/rtree.h"
#include "rtree/window_query.h"
#include "search/search_state.h"

namespace quillon {
namespace search_detail {

// n floats from src to dst; the 2-d MBR's four floats as one fixed-size copy, which
// compiles to a move instead of a library call.
inline void copy_floats(float* dst, const float* src, int n) {
    if (n == 4) {
        std::memcpy(dst, src, 4 * sizeof(float));
    } else {
        std::memcpy(dst, src, sizeof(float) * n);
    }
}

class OperandBuffer {
public:
    // storage: 4*d floats, this buffer's alone while it lives (the tree's search state
    // lends them, so a search allocates none); zeroed here.
    OperandBuffer(int d, float* storage) : mbr_floats_(2 * d), floats_(storage) {
        std::memset(floats_, 0, sizeof(float) * 4 * static_cast<size_t>(d));
    }

    // Requires: mbr holds 2*d floats. The velocities stay 0 from the start: only the MBR
    // half is ever written, and the kernels take the buffer as const.
    const float* load(const float* mbr) {
        copy_floats(floats_, mbr, mbr_floats_);
        return floats_;
    }

private:
    int mbr_floats_;
    float* floats_;
};

// A k-nearest search needs one result slot at least: its bound is best[k-1].
inline void require_k(int k, const char* search) {
    if (k >= 1) return;
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s: k is %d, but a k-nearest search needs k >= 1\n", search, k);
    error(msg, true, ErrorKind::bad_argument);
}

// An influence search may run against no members at all, but not against a negative count.
inline void require_members(int k, const char* search) {
    if (k >= 0) return;
    char msg[160];
    std::snprintf(msg, sizeof msg, "%s: the member count %d is negative\n", search, k);
    error(msg, true, ErrorKind::bad_argument);
}

// The overflow page size truncated toward zero. Everything below 1 (NaN included) becomes
// 0, which the heap rejects, and large values saturate, so the conversion is always defined.
inline int truncate_page_entries(float page_entries) {
    if (!(page_entries >= 1.0f)) return 0;
    if (page_entries >= 2147483520.0f) return INT_MAX;
    return static_cast<int>(page_entries);
}

// Node capacity minus the two slots a node at rest never fills.
inline int memory_bounded_fanout(const RTree& tree) { return max_resting_entries(tree.get_capacity()); }

// The simulated page accesses of the overflow list count as I/O like real node reads.
inline void charge_overflow(RTree& tree, const Heap& heap) {
    tree.add_page_faults(heap.disk->io);
}

// Fills a pending-subtree record from a node entry; the MBR is copied only when the
// record has storage for it.
inline void make_pending(HeapEntry& out, const Entry& e, float key, int level, int mbr_floats) {
    if (out.mbr != nullptr) copy_floats(out.mbr, e.mbr, mbr_floats);
    out.key = key;
    out.level = level;
    out.child = e.child;
}

// Directory entries whose value reaches the float sentinel 1e20 (which lies slightly
// above the double 1e20) lead nowhere and are not pursued.
inline bool below_never(float v) { return static_cast<double>(v) < kInfinityDouble; }

// How far a k-nearest search reaches with a kernel pair. With "never", result values
// start at 1e20 and a directory value of 1e20 or more leads nowhere; without it every
// subtree may hold a result, and the best-first heap gives up nothing it holds.
class Reach {
public:
    explicit Reach(const KernelPair& kernels) : has_never_(kernels.has_never) {}

    float start() const { return has_never_ ? kNever : kAboveAll; }
    bool leads_somewhere(float v) const { return !has_never_ || below_never(v); }
    Refill refill() const { return has_never_ ? Refill::once : Refill::to_first_key; }

private:
    bool has_never_;
};

// The lowest kernel value of a candidate against the k members, starting from 1e20. With
// skip_zero a value of exactly 0 does not count (the depth-first and memory-bounded
// influence searches treat it as "no change" for data entries).
inline float influence_score(Kernel kernel, const float* candidate, const Entry* members, int k,
                             const float* query, int d, OperandBuffer& member_buffer, bool skip_zero) {
    float score = kNever;
    for (int j = 0; j < k; ++j) {
        const float v = kernel(member_buffer.load(members[j].mbr), candidate, query, d);
        if (skip_zero && v == 0.0f) continue;
        if (v < score) score = v;
    }
    return score;
}

// The window step of the draining searches: a pending subtree beyond the k-th value is
// window-queried when its MBR meets the query window (closed test); what it finds is
// not kept, only its node reads count. Requires: pending.level >= 1, pending has an MBR.
inline void drain_subtree(RTree& tree, const HeapEntry& pending, const float* window) {
    if (!mbrs_intersect(tree.dimension, pending.mbr, window)) return;
    tree.visit_window_below(pending.child, pending.level - 1, window, [](int, const float*) {});
}

}  // namespace search_detail
}  // namespace quillon
