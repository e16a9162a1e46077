#include "rtree/pack_order.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "geometry/hilbert.h"

namespace quillon {

namespace {

// Curve resolution: 16 bits per dimension give 32-bit positions that sort with their
// index in one integer; wider data gets 32 bits per dimension in several words.
constexpr int kNarrowBits = 16;
constexpr int kWideBits = 32;

// A float's bits, turned so that unsigned comparison follows the numeric order.
std::uint32_t ordered_bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u;
}

std::uint64_t keyed(std::uint32_t key, std::uint32_t index) { return (std::uint64_t{key} << 32) | index; }
std::uint32_t index_of(std::uint64_t k) { return static_cast<std::uint32_t>(k); }

// Sorts records by their keys (high 32 bits), keeping records of equal keys in the order
// they come in: a least-significant-digit radix sort in three passes of 11 bits, or an
// insertion-stable library sort for short runs. Both give the same order.
void sort_by_key(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& scratch) {
    const size_t n = static_cast<size_t>(last - first);
    if (n < 4096) {
        std::stable_sort(first, last, [](std::uint64_t a, std::uint64_t b) { return (a >> 32) < (b >> 32); });
        return;
    }
    scratch.resize(n);
    std::uint64_t* from = first;
    std::uint64_t* to = scratch.data();
    constexpr int kDigit = 11;
    constexpr size_t kBuckets = size_t{1} << kDigit;
    size_t count[kBuckets];
    for (int shift = 32; shift < 64; shift += kDigit) {
        std::fill(count, count + kBuckets, size_t{0});
        for (size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & (kBuckets - 1)];
        size_t sum = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t c = count[b];
            count[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    // Three passes: the result is in the scratch buffer.
    std::copy(from, from + n, first);
}

}  // namespace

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
    for (size_t i = 0; i < static_cast<size_t>(n) * d; ++i) centre_[i] = mbrs[2 * i] + mbrs[2 * i + 1];
}

void PackOrder::str(const float* mbrs, int n, int d, int per_node, std::vector<int>& order) {
    centres(mbrs, n, d);
    per_node_ = per_node;
    keyed_.resize(n);
    for (int i = 0; i < n; ++i) keyed_[i] = static_cast<std::uint32_t>(i);
    if (n > 0) str_tile(keyed_.data(), keyed_.data() + n, 0);
    order.resize(n);
    for (int i = 0; i < n; ++i) order[i] = static_cast<int>(index_of(keyed_[i]));
}

void PackOrder::str_tile(std::uint64_t* first, std::uint64_t* last, int dim) {
    const float* c = centre_.data();
    const size_t d = static_cast<size_t>(d_);
    for (std::uint64_t* k = first; k < last; ++k) {
        const std::uint32_t i = index_of(*k);
        *k = keyed(ordered_bits(c[i * d + dim]), i);
    }
    sort_by_key(first, last, scratch_);
    if (dim == d_ - 1) return;
    const long long n = last - first;
    const long long nodes = (n + per_node_ - 1) / per_node_;
    const long long slabs = ceil_root(nodes, d_ - dim);
    // Whole nodes per slab, so that no node of the next dimension straddles two slabs.
    const long long per_slab = (nodes + slabs - 1) / slabs * per_node_;
    for (std::uint64_t* s = first; s < last; s += std::min<long long>(per_slab, last - s))
        str_tile(s, s + std::min<long long>(per_slab, last - s), dim + 1);
}

void PackOrder::hilbert(const float* mbrs, int n, int d, std::vector<int>& order) {
    centres(mbrs, n, d);
    order.resize(n);
    if (n == 0) return;
    const int bits = d <= 2 ? kNarrowBits : kWideBits;
    std::vector<float> lo(centre_.begin(), centre_.begin() + d), hi = lo;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            const float x = centre_[static_cast<size_t>(i) * d + k];
            lo[k] = std::min(lo[k], x);
            hi[k] = std::max(hi[k], x);
        }
    }
    const int words = hilbert_key_words(d, bits);
    key_.resize(static_cast<size_t>(n) * words);
    cell_.resize(d);
    const double top = static_cast<double>((std::uint64_t{1} << bits) - 1);  // the largest cell number
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < d; ++k) {
            const double x = centre_[static_cast<size_t>(i) * d + k];
            const double span = static_cast<double>(hi[k]) - lo[k];
            // (x - lo) / span lies in [0, 1], so the cell number fits the bits.
            cell_[k] = span > 0.0 ? static_cast<std::uint32_t>((x - lo[k]) / span * top) : 0u;
        }
        hilbert_key(cell_.data(), d, bits, key_.data() + static_cast<size_t>(i) * words);
    }
    if (words > 1 || d * bits > 32) {
        hilbert_wide(words, order);
        return;
    }
    keyed_.resize(n);
    for (int i = 0; i < n; ++i)
        keyed_[i] = keyed(static_cast<std::uint32_t>(key_[i] >> 32), static_cast<std::uint32_t>(i));
    sort_by_key(keyed_.data(), keyed_.data() + n, scratch_);
    for (int i = 0; i < n; ++i) order[i] = static_cast<int>(index_of(keyed_[i]));
}

void PackOrder::hilbert_wide(int words, std::vector<int>& order) {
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
