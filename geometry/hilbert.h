// Hilbert-curve order of points on an integer grid in any dimension.
//
// A point is d coordinates of `bits` bits each (1 <= bits <= 32). hilbert_transpose()
// turns it in place into the "transposed" Hilbert index: the index's bits, most
// significant first, are bit bits-1 of X[0], X[1], ..., X[d-1], then bit bits-2 of
// each, and so on. hilbert_key() packs that index into words, most significant word
// first, so that comparing keys word by word compares positions along the curve.
// The construction is Skilling's ("Programming the Hilbert curve", 2004): integer
// operations only, so every platform gives the same order. Nothing here allocates.
#pragma once

#include <cstdint>

namespace quillon {

// Requires: 1 <= bits <= 32, d >= 1, every X[i] < 2^bits.
void hilbert_transpose(std::uint32_t* X, int d, int bits);

// Number of 64-bit words of a key for d coordinates of `bits` bits.
inline int hilbert_key_words(int d, int bits) { return (d * bits + 63) / 64; }

// The Hilbert index of X (d coordinates, destroyed) into key[0 .. hilbert_key_words - 1],
// left-aligned in the first word when d * bits is not a multiple of 64.
void hilbert_key(std::uint32_t* X, int d, int bits, std::uint64_t* key);

}  // namespace quillon
