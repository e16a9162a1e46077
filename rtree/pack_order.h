// PackOrder: the order in which a packed tree lays out one level's rectangles, so that
// each run of consecutive rectangles becomes one node.
//
// Sort-Tile-Recursive (any dimension): sort by the centre in dimension 0, cut into
// slabs of whole nodes, sort each slab by dimension 1, and so on; the last dimension
// is cut into nodes. Hilbert: sort by the position of the centre along a Hilbert
// curve over the bounding box of all centres (16 bits per dimension in 1 and 2
// dimensions, 32 beyond).
// Both orders are the same on every IEEE-754 platform: the centre keys are
// single-precision sums low + high (correctly rounded, stored before use), the curve
// positions integers, and every sort is stable: equal keys keep the order they come in
// (the input order, and within a slab the order of the previous dimension).
// The object owns its scratch buffers and reuses them from call to call.
// Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <vector>

#include "quillon/options.h"

namespace quillon {

class PackOrder {
public:
    // order = a permutation of 0 .. n-1. mbrs holds n rectangles of 2*d floats.
    // Requires: per_node >= 1, every coordinate finite.
    void str(const float* mbrs, int n, int d, int per_node, std::vector<int>& order);
    void hilbert(const float* mbrs, int n, int d, std::vector<int>& order);

private:
    void centres(const float* mbrs, int n, int d);
    void str_tile(std::uint64_t* first, std::uint64_t* last, int dim);
    void hilbert_wide(int words, std::vector<int>& order);

    int d_ = 0;
    int per_node_ = 1;
    std::vector<float> centre_;  // low + high per rectangle and dimension: twice the centre
    // Sort records: a key in the high 32 bits, the rectangle's index in the low 32.
    std::vector<std::uint64_t> keyed_;
    std::vector<std::uint64_t> scratch_;
    std::vector<std::uint64_t> key_;  // wide Hilbert keys, several words per rectangle
    std::vector<std::uint32_t> cell_;
};

// The smallest s >= 1 with s^k >= n (integer arithmetic). Requires: k >= 1.
long long ceil_root(long long n, int k);

}  // namespace quillon
