// Random data-set text for the tests that run the program.
#pragma once

#include <random>
#include <sstream>
#include <string>

namespace quillon {
namespace testing_support {

// n records of uniform rectangles in [0, 1000]^2 with sides up to 20, ids from first_id on.
inline std::string uniform_rectangles(int n, unsigned seed, int first_id) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> at(0.0f, 980.0f), side(0.0f, 20.0f);
    std::ostringstream s;
    for (int i = 0; i < n; i++) {
        float x = at(rng), y = at(rng);
        s << first_id + i << ' ' << x << ' ' << x + side(rng) << ' ' << y << ' ' << y + side(rng) << '\n';
    }
    return s.str();
}

}  // namespace testing_support
}  // namespace quillon
