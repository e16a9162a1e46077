#include "containers/sort_ids.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace quillon {

namespace {
// Below this many ids a comparison sort is faster than the counting passes.
constexpr std::size_t kRadixFrom = 256;
constexpr int kMaxDigitBits = 11;
constexpr int kMaxDigits = 3;  // 32 bits in digits of at most 11
// Flipping the sign bit makes unsigned order the signed order.
constexpr unsigned kSign = 0x80000000u;

inline unsigned key_of(int id) {
    unsigned u;
    std::memcpy(&u, &id, sizeof u);
    return u ^ kSign;
}
inline int id_of(unsigned key) {
    const unsigned u = key ^ kSign;
    int id;
    std::memcpy(&id, &u, sizeof id);
    return id;
}

// The bits in which the ids differ: a bit every id shares cannot change their order.
unsigned varying_bits(const int* ids, std::size_t n) {
    unsigned any = 0, all = ~0u;
    for (std::size_t i = 0; i < n; i++) {
        const unsigned u = key_of(ids[i]);
        any |= u;
        all &= u;
    }
    return any ^ all;
}
}  // namespace

void sort_ids(int* first, int* last, std::vector<unsigned>& scratch) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    // 32-bit counts below; a run of 2^32 ids is left to the comparison sort.
    if (n < kRadixFrom || n > std::numeric_limits<unsigned>::max()) {
        std::sort(first, last);
        return;
    }
    const unsigned varying = varying_bits(first, n);
    if (varying == 0) return;  // all equal
    const int low = __builtin_ctz(varying);
    const int bits = 32 - __builtin_clz(varying) - low;
    const int digits = (bits + kMaxDigitBits - 1) / kMaxDigitBits;
    const int width = (bits + digits - 1) / digits;  // digits as even as they come
    unsigned shift[kMaxDigits];
    unsigned mask[kMaxDigits];
    unsigned buckets[kMaxDigits];
    for (int d = 0; d < digits; d++) {
        shift[d] = static_cast<unsigned>(low + d * width);
        buckets[d] = 1u << std::min(width, bits - d * width);
        mask[d] = buckets[d] - 1;
    }
    unsigned histogram[kMaxDigits][1u << kMaxDigitBits];
    for (int d = 0; d < digits; d++) std::memset(histogram[d], 0, sizeof(unsigned) * buckets[d]);
    // All digits counted in one pass, without a loop over the digits per id.
    unsigned* h0 = histogram[0];
    unsigned* h1 = histogram[1];
    unsigned* h2 = histogram[2];
    if (digits == 1) {
        for (std::size_t i = 0; i < n; i++) h0[(key_of(first[i]) >> shift[0]) & mask[0]]++;
    } else if (digits == 2) {
        for (std::size_t i = 0; i < n; i++) {
            const unsigned k = key_of(first[i]);
            h0[(k >> shift[0]) & mask[0]]++;
            h1[(k >> shift[1]) & mask[1]]++;
        }
    } else {
        for (std::size_t i = 0; i < n; i++) {
            const unsigned k = key_of(first[i]);
            h0[(k >> shift[0]) & mask[0]]++;
            h1[(k >> shift[1]) & mask[1]]++;
            h2[(k >> shift[2]) & mask[2]]++;
        }
    }
    // A digit every id shares needs no pass. The lowest and the highest digit hold a
    // varying bit each, so with more than one digit at least two passes remain.
    int passes[kMaxDigits];
    int needed = 0;
    const unsigned k0 = key_of(first[0]);
    for (int d = 0; d < digits; d++) {
        unsigned* h = histogram[d];
        if (h[(k0 >> shift[d]) & mask[d]] == n) continue;
        unsigned at = 0;
        for (unsigned v = 0; v < buckets[d]; v++) {
            const unsigned c = h[v];
            h[v] = at;
            at += c;
        }
        passes[needed++] = d;
    }
    // The keys move between the ids and one or two buffers: the first pass reads the
    // ids, the last writes them. A single pass scatters from a copy of the keys.
    const std::size_t buffers = needed > 2 ? 2 : 1;
    if (scratch.size() < buffers * n) scratch.resize(buffers * n);
    unsigned* buffer[2] = {scratch.data(), scratch.data() + (buffers - 1) * n};
    const unsigned* from = buffer[0];
    if (needed == 1) {
        for (std::size_t i = 0; i < n; i++) buffer[0][i] = key_of(first[i]);
    }
    for (int p = 0; p < needed; p++) {
        const unsigned s = shift[passes[p]];
        const unsigned m = mask[passes[p]];
        unsigned* h = histogram[passes[p]];
        if (p == needed - 1) {
            for (std::size_t i = 0; i < n; i++) {
                const unsigned k = from[i];
                first[h[(k >> s) & m]++] = id_of(k);
            }
        } else if (p == 0) {
            unsigned* to = buffer[0];
            for (std::size_t i = 0; i < n; i++) {
                const unsigned k = key_of(first[i]);
                to[h[(k >> s) & m]++] = k;
            }
            from = to;
        } else {
            unsigned* to = buffer[1];
            for (std::size_t i = 0; i < n; i++) {
                const unsigned k = from[i];
                to[h[(k >> s) & m]++] = k;
            }
            from = to;
        }
    }
}

}  // namespace quillon
