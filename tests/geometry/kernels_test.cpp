#include "geometry/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/expect_error.h"

namespace quillon {
namespace {

constexpr float kNever = 1e20f;

bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

// The meeting period as the original steps compute it, kept here to show that the
// exact period agrees with them wherever they are right.
void stepwise_meet_period(const float* A, const float* B, const float* VA, const float* VB, int d,
                          float& tmin, float& tmax) {
    std::vector<float> starts(d), ends(d);
    for (int i = 0; i < d; ++i) {
        const float a0 = A[2 * i], a1 = A[2 * i + 1], b0 = B[2 * i], b1 = B[2 * i + 1];
        const float u0 = VA[2 * i], u1 = VA[2 * i + 1], w0 = VB[2 * i], w1 = VB[2 * i + 1];
        const float t1 = w1 != u0 ? (a0 - b1) / (w1 - u0) : -1e20f;
        const float t2 = w0 != u1 ? (a1 - b0) / (w0 - u1) : -1e20f;
        if (t1 >= 0 && t2 >= 0) {
            starts[i] = std::min(t1, t2);
            ends[i] = std::max(t1, t2);
        } else {
            const float m = std::max(t1, t2);
            const bool now = intervals_meet(a0, a1, b0, b1);
            if (m >= 0) {
                starts[i] = now ? 0.0f : m;
                ends[i] = now ? m : 1e20f;
            } else {
                starts[i] = now ? 0.0f : 1e20f;
                ends[i] = 1e20f;
            }
        }
    }
    tmin = -1e20f;
    tmax = 1e20f;
    for (int i = 0; i < d; ++i) {
        if (starts[i] > tmin) tmin = starts[i];
        if (ends[i] < tmax) tmax = ends[i];
    }
    if (tmin > tmax) tmin = tmax = 1e20f;
}

// True when some dimension has an edge touching the other box's opposite edge at
// time 0 (t1 or t2 exactly 0), the case the stepwise rules get wrong.
bool touches_at_zero(const float* A, const float* B, const float* VA, const float* VB, int d) {
    for (int i = 0; i < d; ++i) {
        if (VB[2 * i + 1] != VA[2 * i] && A[2 * i] - B[2 * i + 1] == 0.0f) return true;
        if (VB[2 * i] != VA[2 * i + 1] && A[2 * i + 1] - B[2 * i] == 0.0f) return true;
    }
    return false;
}

// The meeting period by sampling: with integer coordinates and velocities in
// {-1, 0, 1}, every event time is a multiple of 0.5 and at most 20, so the samples
// at multiples of 0.25 up to 25 decide it exactly.
void sampled_meet_period(const float* A, const float* B, const float* VA, const float* VB, int d,
                         float& tmin, float& tmax) {
    auto meets = [&](float t) {
        for (int i = 0; i < d; ++i) {
            const float alo = A[2 * i] + VA[2 * i] * t, ahi = A[2 * i + 1] + VA[2 * i + 1] * t;
            const float blo = B[2 * i] + VB[2 * i] * t, bhi = B[2 * i + 1] + VB[2 * i + 1] * t;
            if (!(alo <= bhi && ahi >= blo)) return false;
        }
        return true;
    };
    const int last = 100;
    int first_in = -1, last_in = -1;
    for (int k = 0; k <= last; ++k) {
        if (meets(k * 0.25f)) {
            if (first_in < 0) first_in = k;
            last_in = k;
        }
    }
    if (first_in < 0) {
        tmin = tmax = kNever;
        return;
    }
    tmin = first_in * 0.25f;
    tmax = last_in == last ? kNever : last_in * 0.25f;
}

// Kernel buffers of a stationary entry and a moving window.
struct Motion {
    std::vector<float> entry;   // 4*d floats, velocities zero
    std::vector<float> window;  // 4*d floats
};

TEST(DistanceTest, MindistAndMinmaxdist) {
    const float p[] = {0.0f, 0.0f};
    const float m[] = {3.0f, 4.0f, 4.0f, 8.0f};
    EXPECT_EQ(mindist_sq(p, m, 2), 25.0f);
    const float inside[] = {3.5f, 5.0f};
    EXPECT_EQ(mindist_sq(inside, m, 2), 0.0f);
    const float square[] = {1.0f, 3.0f, 1.0f, 3.0f};
    EXPECT_EQ(minmaxdist_sq(p, square), 10.0f);
    EXPECT_EQ(point_dist_sq(p, inside, 2), 3.5f * 3.5f + 25.0f);

    // Each term is rounded to single precision as it is added.
    const float q[] = {0.1f, 0.7f, 1e-4f};
    const float r[] = {0.3f, 0.0f, 0.0f};
    float expected = 0.0f;
    for (int i = 0; i < 3; ++i) {
        expected = static_cast<float>(static_cast<double>(expected) + std::pow(static_cast<double>(q[i] - r[i]), 2.0));
    }
    EXPECT_TRUE(same_bits(point_dist_sq(q, r, 3), expected));
}

TEST(DistanceTest, PointKernelsUseTheQueryLowCorner) {
    const float entry[] = {3.0f, 4.0f, 4.0f, 8.0f, 0, 0, 0, 0};
    const float query[] = {0.0f, 99.0f, 0.0f, 99.0f, 5, 5, 5, 5};
    EXPECT_EQ(mindist_data_kernel(entry, query, nullptr, 2), 25.0f);
    EXPECT_EQ(mindist_dir_kernel(entry, query, nullptr, 2), 25.0f);
}

// The box pair: the gap between the closed intervals per dimension, squared and summed
// (touching and overlapping boxes are at 0), beyond the float range the largest float.
TEST(DistanceTest, BoxKernelsMeasureTheGapBetweenBoxes) {
    struct Case {
        const char* name;
        std::vector<float> entry, query;  // 2-d MBRs
        float expected;
    } cases[] = {
        {"apart in both dimensions", {3, 4, 4, 8}, {0, 1, 0, 2}, 2 * 2 + 2 * 2},
        {"apart in one, overlapping in the other", {3, 4, 4, 8}, {0, 1, 5, 6}, 4},
        {"the query above the entry", {0, 1, 0, 1}, {4, 9, 5, 9}, 9 + 16},
        {"touching corners", {0, 1, 0, 1}, {1, 2, 1, 2}, 0},
        {"one inside the other", {0, 10, 0, 10}, {2, 3, 2, 3}, 0},
        {"a degenerate box is a point", {3, 4, 4, 8}, {0, 0, 0, 0}, 25},
        {"beyond the float range", {3e38f, 3e38f, 0, 0}, {-3e38f, -3e38f, 0, 0}, std::numeric_limits<float>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> entry = c.entry, query = c.query;
        entry.resize(8, 0.0f);
        query.resize(8, 5.0f);  // velocities are not read
        EXPECT_EQ(box_dist_sq(c.entry.data(), c.query.data(), 2), box_dist_sq(c.query.data(), c.entry.data(), 2));
        for (Kernel k : {box_data_kernel, box_dir_kernel})
            EXPECT_EQ(k(entry.data(), query.data(), nullptr, 2), c.expected);
    }
    // Each term is rounded to single precision as it is added, as for a point.
    const float a[] = {0.1f, 0.1f, 0.7f, 0.7f, 1e-4f, 1e-4f};
    const float b[] = {0.3f, 0.5f, -1.0f, 0.0f, -2.0f, 0.0f};
    const float p[] = {0.1f, 0.7f, 1e-4f};
    EXPECT_TRUE(same_bits(box_dist_sq(a, b, 3), mindist_sq(p, b, 3)));
}

// Distances far above 1e20 are ordinary values; beyond the float range they saturate
// at the largest float, never infinity.
TEST(DistanceTest, PointKernelsKeepHugeDistancesFinite) {
    struct Case {
        const char* name;
        float entry_low, query;  // one coordinate in both dimensions
        float expected;
    } cases[] = {
        {"coordinates near 1e12", 1e12f, 0.0f, 2e24f},
        {"coordinates near 1e18", 1e18f, -1e18f, 8e36f},
        {"squares beyond the float range", 1e19f, -1e19f, std::numeric_limits<float>::max()},
        {"differences beyond the float range", 3e38f, -3e38f, std::numeric_limits<float>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float entry[] = {c.entry_low, c.entry_low, c.entry_low, c.entry_low, 0, 0, 0, 0};
        const float query[] = {c.query, c.query, c.query, c.query, 0, 0, 0, 0};
        for (Kernel k : {mindist_data_kernel, mindist_dir_kernel}) {
            const float v = k(entry, query, nullptr, 2);
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_FLOAT_EQ(v, c.expected);
        }
    }
}

// Only the point and box pairs have no "never"; every other pair, mixtures included, keeps it.
TEST(KernelsTest, KernelPairsKnowWhetherTheyHaveANever) {
    struct Case {
        Kernel data, dir;
        bool has_never;
    } cases[] = {
        {mindist_data_kernel, mindist_dir_kernel, false},
        {window_data_kernel, window_dir_kernel, true},
        {influence_data_kernel, influence_dir_kernel, true},
        {mindist_data_kernel, window_dir_kernel, true},
        {window_data_kernel, mindist_dir_kernel, true},
        {box_data_kernel, box_dir_kernel, false},
        {box_data_kernel, mindist_dir_kernel, true},
    };
    for (const Case& c : cases) {
        const KernelPair pair = kernel_pair(c.data, c.dir);
        EXPECT_EQ(pair.data, c.data);
        EXPECT_EQ(pair.dir, c.dir);
        EXPECT_EQ(pair.has_never, c.has_never);
    }
}

TEST(DistanceTest, OutsideRadiusTolerance) {
    const float p[] = {0.0f, 0.0f};
    const float m[] = {3.0f, 4.0f, 4.0f, 8.0f};  // mindist 25
    EXPECT_TRUE(mbr_outside_radius(2, m, p, 4.0f));
    EXPECT_TRUE(mbr_outside_radius(2, m, p, 5.0f));  // exactly at the radius
    EXPECT_FALSE(mbr_outside_radius(2, m, p, 5.01f));
    const float inner[] = {3.5f, 3.6f, 5.0f, 6.0f};
    EXPECT_TRUE(mbr_contains(m, inner, 2));
    EXPECT_TRUE(mbr_contains(m, m, 2));
    EXPECT_FALSE(mbr_contains(inner, m, 2));
}

TEST(DistanceTest, PruneBranchList) {
    float nearest = 7.0f;
    EXPECT_EQ(prune_branch_list(&nearest, nullptr, 0), 0);
    EXPECT_EQ(nearest, 7.0f);

    // The first branch guarantees an object within 2: everything from mindist 3 on goes.
    const BranchRecord downward[] = {{0, 1.0f, 2.0f, 0}, {1, 3.0f, 10.0f, 0}, {2, 4.0f, 5.0f, 0}};
    nearest = 100.0f;
    EXPECT_EQ(prune_branch_list(&nearest, downward, 3), 1);
    EXPECT_EQ(nearest, 2.0f);

    // No downward pruning; the estimate cuts the list from mindist 30 on.
    const BranchRecord upward[] = {{0, 1.0f, 50.0f, 0}, {1, 2.0f, 60.0f, 0}, {2, 30.0f, 70.0f, 0}};
    nearest = 20.0f;
    EXPECT_EQ(prune_branch_list(&nearest, upward, 3), 2);
    EXPECT_EQ(nearest, 20.0f);
}

TEST(DistanceFailureTest, PruneUnsortedList) {
    const BranchRecord unsorted[] = {{0, 5.0f, 100.0f, 0}, {1, 6.0f, 1.0f, 0}};
    float nearest = 1e20f;
    EXPECT_TRUE(testing_support::throws_error([&] { prune_branch_list(&nearest, unsorted, 2); },
                                              ErrorKind::bad_argument, "^Error in pruneBrunchList\n$"));
}

TEST(KernelsTest, SolveQuadratic) {
    struct Case {
        float qa, qb, qc;
        bool found;
        float r1, r2;
    };
    const Case cases[] = {
        {0, 0, 5, false, 0, 0},
        {0, 0, 0, false, 0, 0},
        {0, 2, -4, true, 2, 2},
        {1, 0, -4, true, -2, 2},
        {-1, 0, 4, true, 2, -2},
        {1, 0, 4, false, 0, 0},
        // qb * qb = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 = 4 * qa * qc: a double root.
        // A fused multiply-add would keep the 2^-24 and find two roots.
        {0.25f, 0x1.001p0f, 0x1.002p0f, true, -0x1.001p1f, -0x1.001p1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.qa << " " << c.qb << " " << c.qc);
        float r1 = 0, r2 = 0;
        ASSERT_EQ(solve_quadratic(c.qa, c.qb, c.qc, r1, r2), c.found);
        if (c.found) {
            EXPECT_EQ(r1, c.r1);
            EXPECT_EQ(r2, c.r2);
        }
    }
}

TEST(KernelsTest, IntervalHelpers) {
    EXPECT_TRUE(intervals_meet(0, 1, 1, 2));
    EXPECT_FALSE(intervals_meet(0, 1, 1.5f, 2));
    EXPECT_TRUE(intervals_cross(0, 2, 1, 3));
    EXPECT_TRUE(intervals_cross(1, 3, 0, 2));
    EXPECT_TRUE(intervals_cross(0, 1, 1, 2));   // touching counts as overlap
    EXPECT_FALSE(intervals_cross(0, 2, 0, 3));  // equal starts do not cross
    EXPECT_FALSE(intervals_cross(0, 3, 1, 2));  // containment does not cross
    EXPECT_TRUE(time_within(1, 1, 2));
    EXPECT_FALSE(time_within(2.5f, 1, 2));
}

TEST(KernelsTest, WindowDataKernelExamples) {
    struct Case {
        const char* what;
        int d;
        std::vector<float> entry, window;
        float expected;
    };
    const Case cases[] = {
        {"window moving towards the entry", 1, {10, 20, 0, 0}, {0, 5, 1, 1}, 5.0f},
        {"stationary disjoint window", 1, {10, 20, 0, 0}, {0, 5, 0, 0}, kNever},
        {"stationary window met now", 1, {10, 20, 0, 0}, {15, 16, 0, 0}, kNever},
        {"two dimensions", 2, {10, 20, 0, 10, 0, 0, 0, 0}, {0, 5, 2, 4, 1, 1, 0, 0}, 5.0f},
        {"shrinking window never reaches the entry", 1, {10, 20, 0, 0}, {0, 5, 1, -1}, kNever},
        {"shrinking window leaves the entry at 3", 1, {2, 3, 0, 0}, {0, 5, 1, -1}, 3.0f},
        {"growing window met now, never left", 1, {4, 6, 0, 0}, {0, 5, 0, 1}, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(window_data_kernel(c.entry.data(), c.window.data(), nullptr, c.d), c.expected);
    }
}

TEST(KernelsTest, MeetPeriodOfShrinkingWindow) {
    const float stationary[] = {0, 0};
    const float window[] = {0, 5};
    const float shrinking[] = {1, -1};
    const float far_box[] = {10, 20};
    float tmin = 0, tmax = 0;
    meet_period(far_box, window, stationary, shrinking, 1, tmin, tmax);
    EXPECT_EQ(tmin, kNever);
    EXPECT_EQ(tmax, kNever);

    const float inner_box[] = {2, 3};  // met now, until the window has shrunk past it
    meet_period(inner_box, window, stationary, shrinking, 1, tmin, tmax);
    EXPECT_EQ(tmin, 0.0f);
    EXPECT_EQ(tmax, 3.0f);
}

TEST(KernelsTest, WindowDirKernelUsesEdgeCrossingWhenInside) {
    // The directory rectangle [2, 3] lies inside the window [0, 5] moving at +1;
    // the window's low edge passes its low edge at time 2.
    const float dir[] = {2, 3, 0, 0};
    const float window[] = {0, 5, 1, 1};
    EXPECT_EQ(window_dir_kernel(dir, window, nullptr, 1), 2.0f);
    // Not inside: the start of the meeting period is the bound.
    const float outside[] = {10, 20, 0, 0};
    EXPECT_EQ(window_dir_kernel(outside, window, nullptr, 1), 5.0f);
}

TEST(KernelsTest, OvertakeTimes) {
    // R stationary at the origin, P at (3, 0), Q at (5, 0) moving at (-1, 0):
    // roots 8 and 2, and the later crossing is reported.
    const float R[] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float P[] = {3, 3, 0, 0, 0, 0, 0, 0};
    const float Q[] = {5, 5, 0, 0, -1, -1, 0, 0};
    EXPECT_EQ(overtake_time(P, Q, R, 2), 8.0f);
    EXPECT_EQ(influence_data_kernel(P, Q, R, 2), 8.0f);
    EXPECT_EQ(overtake_time(Q, P, R, 2), 0.0f);  // already at least as close

    const float query[] = {2, 2, 2, 2, 0, 0, 0, 0};
    const float around[] = {1, 3, 1, 3, 0, 0, 0, 0};
    EXPECT_EQ(face_overtake_time(P, around, query, 2), 0.0f);
    EXPECT_EQ(influence_dir_kernel(P, around, query, 2), 0.0f);

    const float A[] = {2, 2, 0, 0, 0, 0, 0, 0};
    const float B[] = {1, 3, 1, 3, 0, 0, 0, 0};
    const float C[] = {5000, 5000, 5000, 5000, 1, 1, 1, 1};
    EXPECT_EQ(face_overtake_time(A, B, C, 2), 0.0f);
}

TEST(MeetPeriodTest, AgreesWithStepwiseRulesForNonShrinkingMotion) {
    const unsigned seed = 20240601;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> coord(-100.0f, 100.0f), speed(-5.0f, 5.0f);
    std::uniform_int_distribution<int> kind(0, 3), dims(1, 4);
    int compared = 0;
    for (int n = 0; n < 200000; ++n) {
        const int d = dims(rng);
        float A[8], B[8], VA[8], VB[8];
        for (int i = 0; i < d; ++i) {
            float a0 = coord(rng), a1 = coord(rng), b0 = coord(rng), b1 = coord(rng);
            if (a0 > a1) std::swap(a0, a1);
            if (b0 > b1) std::swap(b0, b1);
            A[2 * i] = a0; A[2 * i + 1] = a1; B[2 * i] = b0; B[2 * i + 1] = b1;
            float u0 = 0, u1 = 0, w0 = speed(rng), w1 = speed(rng);
            switch (kind(rng)) {
                case 0: w1 = w0; break;                         // translating window
                case 1: if (w0 > w1) std::swap(w0, w1); break;  // growing window
                case 2: w0 = 0; w1 = std::abs(w1); break;       // one edge still
                default:                                        // both move, joint growth
                    u0 = speed(rng); u1 = speed(rng);
                    if (u1 - u0 + w1 - w0 < 0) { std::swap(u0, u1); std::swap(w0, w1); }
                    break;
            }
            VA[2 * i] = u0; VA[2 * i + 1] = u1; VB[2 * i] = w0; VB[2 * i + 1] = w1;
        }
        if (touches_at_zero(A, B, VA, VB, d)) continue;
        float tmin, tmax, smin, smax;
        meet_period(A, B, VA, VB, d, tmin, tmax);
        stepwise_meet_period(A, B, VA, VB, d, smin, smax);
        ASSERT_TRUE(same_bits(tmin, smin) && same_bits(tmax, smax))
            << "seed " << seed << " case " << n << ": " << tmin << "," << tmax << " vs " << smin << "," << smax;
        ++compared;
    }
    EXPECT_GT(compared, 190000);
}

// Every small integer configuration in one dimension, both boxes moving with edge
// velocities in {-1, 0, 1}: the period is exactly the sampled one, and wherever
// the motion does not shrink and no edge touches at time 0 it equals the stepwise
// one bit for bit.
TEST(MeetPeriodTest, ExactOnSmallIntegerConfigurations) {
    int disagreements_when_touching = 0;
    for (int a0 = 0; a0 <= 3; ++a0) for (int a1 = a0; a1 <= 3; ++a1)
    for (int b0 = 0; b0 <= 3; ++b0) for (int b1 = b0; b1 <= 3; ++b1)
    for (int u0 = -1; u0 <= 1; ++u0) for (int u1 = -1; u1 <= 1; ++u1)
    for (int w0 = -1; w0 <= 1; ++w0) for (int w1 = -1; w1 <= 1; ++w1) {
        const float A[] = {float(a0), float(a1)}, B[] = {float(b0), float(b1)};
        const float VA[] = {float(u0), float(u1)}, VB[] = {float(w0), float(w1)};
        SCOPED_TRACE(testing::Message() << "A [" << a0 << "," << a1 << "] v(" << u0 << "," << u1 << ") B [" << b0
                                        << "," << b1 << "] v(" << w0 << "," << w1 << ")");
        float tmin, tmax, rmin, rmax;
        meet_period(A, B, VA, VB, 1, tmin, tmax);
        sampled_meet_period(A, B, VA, VB, 1, rmin, rmax);
        ASSERT_EQ(tmin, rmin);
        ASSERT_EQ(tmax, rmax);
        if (u1 - u0 + w1 - w0 < 0) continue;
        float smin, smax;
        stepwise_meet_period(A, B, VA, VB, 1, smin, smax);
        if (touches_at_zero(A, B, VA, VB, 1)) {
            if (smin != tmin || smax != tmax) {
                // The stepwise rules end the period at 0 for boxes that touch now
                // and move into each other.
                EXPECT_EQ(smin, 0.0f);
                EXPECT_EQ(smax, 0.0f);
                EXPECT_EQ(tmax, kNever);
                ++disagreements_when_touching;
            }
        } else {
            ASSERT_EQ(smin, tmin);
            ASSERT_EQ(smax, tmax);
        }
    }
    EXPECT_GT(disagreements_when_touching, 0);
}

// window_data_kernel against sampling on random windows that shrink, grow or
// translate (integer coordinates, edge velocities in {-1, 0, 1}).
TEST(MeetPeriodTest, WindowDataKernelMatchesSampling) {
    const unsigned seed = 99;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> coord(0, 10), vel(-1, 1), dims(1, 2);
    for (int n = 0; n < 20000; ++n) {
        const int d = dims(rng);
        std::vector<float> entry(4 * d, 0.0f), window(4 * d, 0.0f);
        for (int i = 0; i < d; ++i) {
            int lo = coord(rng), hi = coord(rng);
            if (lo > hi) std::swap(lo, hi);
            entry[2 * i] = float(lo); entry[2 * i + 1] = float(hi);
            lo = coord(rng); hi = coord(rng);
            if (lo > hi) std::swap(lo, hi);
            window[2 * i] = float(lo); window[2 * i + 1] = float(hi);
            window[2 * d + 2 * i] = float(vel(rng));
            window[2 * d + 2 * i + 1] = float(vel(rng));
        }
        float rmin, rmax;
        sampled_meet_period(entry.data(), window.data(), entry.data() + 2 * d, window.data() + 2 * d, d, rmin, rmax);
        const float expected = rmin != 0.0f ? rmin : rmax;
        ASSERT_EQ(window_data_kernel(entry.data(), window.data(), nullptr, d), expected)
            << "seed " << seed << " case " << n;
    }
}

}  // namespace
}  // namespace quillon
