#include "geometry/hilbert.h"

namespace quillon {

void hilbert_transpose(std::uint32_t* X, int d, int bits) {
    const std::uint32_t top = std::uint32_t{1} << (bits - 1);
    // Undo the excess work of the Gray code: invert or exchange the low bits per level.
    for (std::uint32_t q = top; q > 1; q >>= 1) {
        const std::uint32_t p = q - 1;
        for (int i = 0; i < d; ++i) {
            if (X[i] & q) {
                X[0] ^= p;
            } else {
                const std::uint32_t t = (X[0] ^ X[i]) & p;
                X[0] ^= t;
                X[i] ^= t;
            }
        }
    }
    // Gray encode.
    for (int i = 1; i < d; ++i) X[i] ^= X[i - 1];
    std::uint32_t t = 0;
    for (std::uint32_t q = top; q > 1; q >>= 1)
        if (X[d - 1] & q) t ^= q - 1;
    for (int i = 0; i < d; ++i) X[i] ^= t;
}

void hilbert_key(std::uint32_t* X, int d, int bits, std::uint64_t* key) {
    hilbert_transpose(X, d, bits);
    const int words = hilbert_key_words(d, bits);
    for (int w = 0; w < words; ++w) key[w] = 0;
    int out = 0;  // bits of the index written so far
    for (int b = bits - 1; b >= 0; --b) {
        for (int i = 0; i < d; ++i, ++out) {
            const std::uint64_t bit = (X[i] >> b) & 1u;
            key[out / 64] |= bit << (63 - out % 64);
        }
    }
}

}  // namespace quillon
