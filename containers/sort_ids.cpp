#include "containers/sort_ids.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quillon {

namespace {
// Below this many ids a comparison sort is faster than four counting passes.
constexpr std::ptrdiff_t kRadixFrom = 256;
}  // namespace

void sort_ids(int* first, int* last, std::vector<unsigned>& scratch) {
    const std::ptrdiff_t n = last - first;
    if (n < kRadixFrom) {
        std::sort(first, last);
        return;
    }
    const std::size_t count = static_cast<std::size_t>(n);
    if (scratch.size() < 2 * count) scratch.resize(2 * count);
    unsigned* a = scratch.data();
    unsigned* b = a + count;
    // Flipping the sign bit makes unsigned order the signed order.
    for (std::size_t i = 0; i < count; i++) {
        unsigned u;
        std::memcpy(&u, first + i, sizeof u);
        a[i] = u ^ 0x80000000u;
    }
    std::size_t histogram[4][256] = {};
    for (std::size_t i = 0; i < count; i++) {
        const unsigned u = a[i];
        histogram[0][u & 0xFF]++;
        histogram[1][(u >> 8) & 0xFF]++;
        histogram[2][(u >> 16) & 0xFF]++;
        histogram[3][u >> 24]++;
    }
    for (int pass = 0; pass < 4; pass++) {
        std::size_t* h = histogram[pass];
        const int shift = 8 * pass;
        if (h[(a[0] >> shift) & 0xFF] == count) continue;  // every id shares this byte
        std::size_t at = 0;
        for (int v = 0; v < 256; v++) {
            const std::size_t c = h[v];
            h[v] = at;
            at += c;
        }
        for (std::size_t i = 0; i < count; i++) {
            const unsigned u = a[i];
            b[h[(u >> shift) & 0xFF]++] = u;
        }
        std::swap(a, b);
    }
    for (std::size_t i = 0; i < count; i++) {
        const unsigned u = a[i] ^ 0x80000000u;
        std::memcpy(first + i, &u, sizeof u);
    }
}

}  // namespace quillon
