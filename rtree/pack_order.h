// PackOrder: the order in which a packed tree lays out one level's rectangles, so that
// each run of consecutive rectangles becomes one node.
//
// Sort-Tile-Recursive (any dimension): sort by the centre in dimension 0, cut into
// slabs of whole nodes, sort each slab by dimension 1, and so on; the last dimension
// is cut into nodes. Hilbert: sort by the position of the centre along a Hilbert
// curve over the bounding box of all centres (32 bits per dimension).
// Both orders are total: keys are exact sums (double) or integers, and equal keys
// keep their input order, so the same input gives the same order on every platform.
// The object owns its scratch buffers and reuses them from call to call.
// Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <vector>

namespace quillon {

enum class PackMethod { str, hilbert };

class PackOrder {
public:
    // order = a permutation of 0 .. n-1. mbrs holds n rectangles of 2*d floats.
    // Requires: per_node >= 1, every coordinate finite.
    void str(const float* mbrs, int n, int d, int per_node, std::vector<int>& order);
    void hilbert(const float* mbrs, int n, int d, std::vector<int>& order);

private:
    void centres(const float* mbrs, int n, int d);
    void str_tile(int* first, int* last, int dim);

    int d_ = 0;
    int per_node_ = 1;
    std::vector<double> centre_;  // low + high per rectangle and dimension: twice the centre, exact
    std::vector<std::uint64_t> key_;
    std::vector<std::uint32_t> cell_;
};

// The smallest s >= 1 with s^k >= n (integer arithmetic). Requires: k >= 1.
long long ceil_root(long long n, int k);

}  // namespace quillon
