// The generators' PRNG: xoshiro256** seeded through splitmix64, small, fast and fully
// defined, so the stream is the same on every platform. Gaussians come from integer
// sums of uniforms (no libm), so the same seed gives the same numbers everywhere.
// Not thread-safe; one owner.
#pragma once

#include <cstdint>

namespace quillon {

class GenRandom {
public:
    explicit GenRandom(std::uint64_t seed);
    std::uint64_t next();
    double uniform();               // [0, 1), 53 bits
    double uniform(double a, double b);  // [a, b]
    double normal();                // mean 0, deviation 1, within [-6, 6]
    std::uint32_t below(std::uint32_t n);  // [0, n), n > 0
private:
    std::uint64_t s_[4];
};

}  // namespace quillon

namespace quillon {

// The generators' value rules, in one place so every kind rounds alike.
inline double gen_clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Rounded to float once, here, so the printed value and the generated value are the
// same number; -0 becomes 0 so that no "-0" appears in the files.
inline float gen_float(double v) {
    float f = static_cast<float>(v);
    return f == 0.0f ? 0.0f : f;
}

inline double gen_sigma(double sigma, double extent, double fraction) {
    return sigma >= 0.0 ? sigma : extent * fraction;
}

}  // namespace quillon
