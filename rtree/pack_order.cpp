#include "rtree/pack_order.h"

#include <algorithm>
#include <numeric>

#include "geometry/hilbert.h"

namespace quillon {

namespace {
constexpr int kHilbertBits = 32;
}

long long ceil_root(long long n, int k) {
    if (n <= 1) return 1;
    // s^k >= n, computed with saturation so that no product overflows.
    auto reaches = [n, k](long long s) {
        long long p = 1;
        for (int i = 0; i < k; ++i) {
            if (p > n / s) return true;
            p *= s;
        }
        return p >= n;
    };
    long long lo = 1, hi = n;  // reaches(hi) holds
    while (lo < hi) {
        const long long mid = lo + (hi - lo) / 2;
        if (reaches(mid)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

void PackOrder::centres(const float* mbrs, int n, int d) {
    d_ = d;
    centre_.resize(static_cast<size_t>(n) * d);
    for (size_t i = 0; i < static_cast<size_t>(n) * d; ++i)
        centre_[i] = static_cast<double>(mbrs[2 * i]) + static_cast<double>(mbrs[2 * i + 1]);
}

void PackOrder::str(const float* mbrs, int n, int d, int per_node, std::vector<int>& order) {
    centres(mbrs, n, d);
    per_node_ = per_node;
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    if (n > 0) str_tile(order.data(), order.data() + n, 0);
}

void PackOrder::str_tile(int* first, int* last, int dim) {
    const double* c = centre_.data();
    const int d = d_;
    std::sort(first, last, [c, d, dim](int a, int b) {
        const double ka = c[static_cast<size_t>(a) * d + dim];
        const double kb = c[static_cast<size_t>(b) * d + dim];
        return ka < kb || (ka == kb && a < b);
    });
    if (dim == d - 1) return;
    const long long n = last - first;
    const long long nodes = (n + per_node_ - 1) / per_node_;
    const long long slabs = ceil_root(nodes, d - dim);
    // Whole nodes per slab, so that no node of the next dimension straddles two slabs.
    const long long per_slab = (nodes + slabs - 1) / slabs * per_node_;
    for (int* s = first; s < last; s += std::min<long long>(per_slab, last - s))
        str_tile(s, s + std::min<long long>(per_slab, last - s), dim + 1);
}

void PackOrder::hilbert(const float* mbrs, int n, int d, std::vector<int>& order) {
    centres(mbrs, n, d);
    const int words = hilbert_key_words(d, kHilbertBits);
    std::vector<double> lo(d, 0.0), hi(d, 0.0);
    for (int k = 0; k < d && n > 0; ++k) lo[k] = hi[k] = centre_[k];
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            const double x = centre_[static_cast<size_t>(i) * d + k];
            lo[k] = std::min(lo[k], x);
            hi[k] = std::max(hi[k], x);
        }
    }
    key_.resize(static_cast<size_t>(n) * words);
    cell_.resize(d);
    const double top = 4294967295.0;  // the largest cell number of 32 bits
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            const double x = centre_[static_cast<size_t>(i) * d + k];
            const double span = hi[k] - lo[k];
            // (x - lo) / span lies in [0, 1], so the cell number fits 32 bits.
            cell_[k] = span > 0.0 ? static_cast<std::uint32_t>((x - lo[k]) / span * top) : 0u;
        }
        hilbert_key(cell_.data(), d, kHilbertBits, key_.data() + static_cast<size_t>(i) * words);
    }
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    const std::uint64_t* key = key_.data();
    std::sort(order.begin(), order.end(), [key, words](int a, int b) {
        const std::uint64_t* ka = key + static_cast<size_t>(a) * words;
        const std::uint64_t* kb = key + static_cast<size_t>(b) * words;
        for (int w = 0; w < words; ++w)
            if (ka[w] != kb[w]) return ka[w] < kb[w];
        return a < b;
    });
}

}  // namespace quillon
