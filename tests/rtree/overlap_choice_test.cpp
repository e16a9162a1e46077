#include "rtree/overlap_choice.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/infinity.h"
#include "geometry/mbr.h"

namespace quillon {
namespace {

// The choice one candidate at a time, with the scalar MBR arithmetic: the sums in slot
// order, the overlap of two entries with the lower slot first.
int one_at_a_time(const EntryArray& entries, int n, const float* x) {
    float min_ov = kAboveAll, min_enl = kAboveAll, min_area = kAboveAll;
    int chosen = 0;
    float u[4];
    for (int i = 0; i < n; i++) {
        const float* e = entries[i].mbr;
        enlarge(2, u, x, e);
        const float area_i = area(2, e);
        const float enl = area(2, u) - area_i;
        float with = 0.0f, without = 0.0f;
        for (int j = 0; j < n; j++) {
            if (j == i || !mbrs_intersect(2, u, entries[j].mbr)) continue;
            with += overlap(2, u, entries[j].mbr);
            without += j < i ? overlap(2, entries[j].mbr, e) : overlap(2, e, entries[j].mbr);
        }
        const float ov = with - without;
        if (ov < min_ov || (ov == min_ov && (enl < min_enl || (enl == min_enl && area_i < min_area)))) {
            min_ov = ov;
            min_enl = enl;
            min_area = area_i;
            chosen = i;
        }
    }
    return chosen;
}

struct Coordinates {
    const char* name;
    float (*draw)(std::mt19937&);
};

// Small integers give equal bounds, touching sides, identical rectangles and tied sums;
// signed zeros test the sign of zero lengths; huge values overflow products to infinity.
const Coordinates kCoordinates[] = {
    {"small integers", [](std::mt19937& g) { return static_cast<float>(g() % 6); }},
    {"signed zeros and ones",
     [](std::mt19937& g) {
         const float v[] = {0.0f, -0.0f, 1.0f, -1.0f};
         return v[g() % 4];
     }},
    {"uniform", [](std::mt19937& g) { return std::uniform_real_distribution<float>(0.0f, 100.0f)(g); }},
    {"huge", [](std::mt19937& g) { return std::uniform_real_distribution<float>(-3e38f, 3e38f)(g); }},
};

void random_rectangle(std::mt19937& g, const Coordinates& c, float* m) {
    for (int k = 0; k < 2; k++) {
        float a = c.draw(g), b = c.draw(g);
        if (b < a) std::swap(a, b);
        m[2 * k] = a;
        m[2 * k + 1] = b;
    }
}

TEST(OverlapChoice, FourLanesChooseAsOneCandidateAtATime) {
    constexpr int kCapacity = 50;
    EntryArray entries;
    entries.allocate(kCapacity, 2, nullptr);
    std::vector<float> bounds(4 * kCapacity);
    for (const Coordinates& c : kCoordinates) {
        std::mt19937 g(7);
        for (int round = 0; round < 400; round++) {
            const int n = 1 + round % kCapacity;  // every remainder of four lanes
            for (int j = 0; j < n; j++) random_rectangle(g, c, entries[j].mbr);
            for (int k = 0; k < 2; k++) {
                for (int j = 0; j < n; j++) {
                    bounds[2 * k * n + j] = entries[j].mbr[2 * k];
                    bounds[(2 * k + 1) * n + j] = entries[j].mbr[2 * k + 1];
                }
            }
            float x[4];
            random_rectangle(g, c, x);
            ASSERT_EQ(choose_least_overlap_2d(entries, n, x, bounds.data()), one_at_a_time(entries, n, x))
                << c.name << ", round " << round << ", " << n << " entries";
        }
    }
}

}  // namespace
}  // namespace quillon
