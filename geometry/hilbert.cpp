#include "geometry/hilbert.h"

namespace quillon {

namespace {

// One level of undoing the Gray code's excess work, for X[i] against x0 = X[0]: invert
// the low bits p of x0 where xi has the level's bit b set, else exchange them.
inline void undo_level(std::uint32_t& x0, std::uint32_t& xi, int b, std::uint32_t p) {
    const std::uint32_t set = 0u - ((xi >> b) & 1u);
    const std::uint32_t t = (x0 ^ xi) & p & ~set;
    x0 ^= (p & set) | t;
    xi ^= t;
}

}  // namespace

void hilbert_transpose(std::uint32_t* X, int d, int bits) {
    // Branch-free, and with X[0] kept in a register: which way each step goes depends on
    // the data, and mispredicted branches would cost more than the arithmetic.
    std::uint32_t x0 = X[0];
    if (d == 2) {
        std::uint32_t x1 = X[1];
        for (int b = bits - 1; b > 0; --b) {
            const std::uint32_t p = (std::uint32_t{1} << b) - 1;
            x0 ^= p & (0u - ((x0 >> b) & 1u));
            undo_level(x0, x1, b, p);
        }
        X[1] = x1;
    } else {
        for (int b = bits - 1; b > 0; --b) {
            const std::uint32_t p = (std::uint32_t{1} << b) - 1;
            x0 ^= p & (0u - ((x0 >> b) & 1u));  // X[0] against itself: only the inversion
            for (int i = 1; i < d; ++i) undo_level(x0, X[i], b, p);
        }
    }
    X[0] = x0;
    // Gray encode.
    for (int i = 1; i < d; ++i) X[i] ^= X[i - 1];
    std::uint32_t t = 0;
    for (int b = bits - 1; b > 0; --b) t ^= ((std::uint32_t{1} << b) - 1) & (0u - ((X[d - 1] >> b) & 1u));
    for (int i = 0; i < d; ++i) X[i] ^= t;
}

namespace {

// The 32 bits of x at the even bit positions of the result.
std::uint64_t spread_bits(std::uint32_t x) {
    std::uint64_t v = x;
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
    v = (v | (v << 2)) & 0x3333333333333333ull;
    v = (v | (v << 1)) & 0x5555555555555555ull;
    return v;
}

}  // namespace

void hilbert_key(std::uint32_t* X, int d, int bits, std::uint64_t* key) {
    hilbert_transpose(X, d, bits);
    if (d == 2 && bits <= 32) {  // the common case, interleaved in one go
        key[0] = ((spread_bits(X[0]) << 1) | spread_bits(X[1])) << (64 - 2 * bits);
        return;
    }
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
