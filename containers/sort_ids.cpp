#include "containers/sort_ids.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quillon {

namespace {
// Below this many ids a comparison sort is faster than the counting passes.
constexpr std::ptrdiff_t kRadixFrom = 256;
// Digits of 11, 11 and 10 bits: ids below 2^22 need two passes.
constexpr int kDigits = 3;
constexpr int kShift[kDigits] = {0, 11, 22};
constexpr unsigned kMask[kDigits] = {0x7FF, 0x7FF, 0x3FF};
constexpr int kBuckets = 2048;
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
}  // namespace

void sort_ids(int* first, int* last, std::vector<unsigned>& scratch) {
    const std::ptrdiff_t n = last - first;
    if (n < kRadixFrom) {
        std::sort(first, last);
        return;
    }
    const std::size_t count = static_cast<std::size_t>(n);
    if (scratch.size() < 2 * count) scratch.resize(2 * count);
    std::size_t histogram[kDigits][kBuckets] = {};
    for (std::size_t i = 0; i < count; i++) {
        const unsigned k = key_of(first[i]);
        for (int d = 0; d < kDigits; d++) histogram[d][(k >> kShift[d]) & kMask[d]]++;
    }
    // A digit every id shares needs no pass.
    int passes[kDigits];
    int needed = 0;
    const unsigned k0 = key_of(first[0]);
    for (int d = 0; d < kDigits; d++) {
        if (histogram[d][(k0 >> kShift[d]) & kMask[d]] == count) continue;
        std::size_t at = 0;
        for (int v = 0; v < kBuckets; v++) {
            const std::size_t c = histogram[d][v];
            histogram[d][v] = at;
            at += c;
        }
        passes[needed++] = d;
    }
    if (needed == 0) return;  // all equal
    // The first pass reads the ids, the last writes them back; between, two buffers.
    unsigned* buffers[2] = {scratch.data(), scratch.data() + count};
    const unsigned* from = nullptr;
    for (int p = 0; p < needed; p++) {
        const int d = passes[p];
        std::size_t* h = histogram[d];
        const bool into_ids = p == needed - 1 && needed > 1;
        unsigned* to = buffers[p % 2];
        for (std::size_t i = 0; i < count; i++) {
            const unsigned k = p == 0 ? key_of(first[i]) : from[i];
            const std::size_t at = h[(k >> kShift[d]) & kMask[d]]++;
            if (into_ids) {
                first[at] = id_of(k);
            } else {
                to[at] = k;
            }
        }
        from = to;
    }
    if (needed == 1) {
        for (std::size_t i = 0; i < count; i++) first[i] = id_of(from[i]);
    }
}

}  // namespace quillon
