#include "generate/random.h"

namespace quillon {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

GenRandom::GenRandom(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (auto& s : s_) s = splitmix64(x);
}

std::uint64_t GenRandom::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

double GenRandom::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double GenRandom::uniform(double a, double b) {
    double span = b - a;
    double offset = span * uniform();
    double v = a + offset;
    return v > b ? b : v;
}

// Irwin-Hall sum of twelve 32-bit uniforms, summed as integers so that the
// only floating-point step is one exact scaling: mean 0, variance 1, tails cut
// at 6 deviations, which no clamped data space notices.
double GenRandom::normal() {
    std::int64_t sum = 0;
    for (int i = 0; i < 6; ++i) {
        std::uint64_t r = next();
        sum += static_cast<std::int64_t>(r >> 32);
        sum += static_cast<std::int64_t>(r & 0xffffffffULL);
    }
    sum -= 6 * (std::int64_t{1} << 32);
    return static_cast<double>(sum) * 0x1.0p-32;
}

// Multiply-shift instead of a modulo: no division, negligible bias for the
// cluster counts accepted.
std::uint32_t GenRandom::below(std::uint32_t n) {
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
}

}  // namespace quillon
