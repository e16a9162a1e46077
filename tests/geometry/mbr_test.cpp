#include "geometry/mbr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace quillon {
namespace {

using Rect = std::vector<float>;  // low0, high0, low1, high1, ...

int dim(const Rect& r) { return static_cast<int>(r.size() / 2); }

TEST(MbrTest, Overlap) {
    struct Case {
        const char* name;
        Rect a, b;
        float expected;
    };
    const Case cases[] = {
        {"corner overlap", {0, 2, 0, 2}, {1, 3, 1, 3}, 1},
        {"contained", {0, 4, 0, 4}, {1, 2, 1, 3}, 2},
        {"identical", {0, 2, 1, 4}, {0, 2, 1, 4}, 6},
        {"crossing bars", {0, 4, 1, 2}, {1, 2, 0, 4}, 1},
        {"edge contact", {0, 1, 0, 1}, {1, 2, 0, 1}, 0},
        {"corner contact", {0, 1, 0, 1}, {1, 2, 1, 2}, 0},
        {"disjoint in x", {0, 1, 0, 1}, {2, 3, 0, 1}, 0},
        {"disjoint in y only", {0, 5, 0, 1}, {1, 2, 3, 4}, 0},
        {"three dimensions", {0, 2, 0, 2, 0, 2}, {1, 3, 1, 3, -1, 4}, 2},
        {"one dimension", {0, 5}, {3, 9}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(overlap(dim(c.a), c.a.data(), c.b.data()), c.expected);
        EXPECT_FLOAT_EQ(overlap(dim(c.a), c.b.data(), c.a.data()), c.expected) << "swapped";
    }
}

TEST(MbrTest, AreaAndMargin) {
    struct Case {
        Rect r;
        float area, margin;
    };
    const Case cases[] = {
        {{0, 2, 0, 3}, 6, 5},
        {{1, 1, 2, 2}, 0, 0},  // a point
        {{0, 4, 2, 2}, 0, 4},  // a segment
        {{-1, 1, 0, 3, 2, 4}, 12, 7},
        {{}, 1, 0},  // no dimensions: the empty product and sum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.r));
        EXPECT_FLOAT_EQ(area(dim(c.r), c.r.data()), c.area);
        EXPECT_FLOAT_EQ(margin(dim(c.r), c.r.data()), c.margin);
    }
}

TEST(MbrTest, IntersectionAndIntersectTest) {
    struct Case {
        Rect a, b;
        bool intersect;
        Rect expected;  // empty when disjoint
    };
    const Case cases[] = {
        {{0, 2, 0, 2}, {2, 3, 1, 3}, true, {2, 2, 1, 2}},
        {{0, 1, 0, 1}, {2, 3, 0, 1}, false, {}},
        {{0, 1, 0, 1}, {1, 2, 1, 2}, true, {1, 1, 1, 1}},  // a shared corner
        {{0, 4, 0, 4}, {1, 2, 1, 3}, true, {1, 2, 1, 3}},
        {{0, 4, 0, 1}, {1, 2, 3, 4}, false, {}},  // apart in the second dimension only
        {{0, 4, 0, 1}, {5, 6, 3, 4}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " " + ::testing::PrintToString(c.b));
        const int d = dim(c.a);
        EXPECT_EQ(mbrs_intersect(d, c.a.data(), c.b.data()), c.intersect);
        EXPECT_EQ(mbrs_intersect(d, c.b.data(), c.a.data()), c.intersect);
        for (bool swapped : {false, true}) {
            const Rect& first = swapped ? c.b : c.a;
            const Rect& second = swapped ? c.a : c.b;
            auto got = intersection_mbr(d, first.data(), second.data());
            if (!c.intersect) {
                EXPECT_EQ(got, nullptr);
                continue;
            }
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(Rect(got.get(), got.get() + 2 * d), c.expected);
        }
    }
}

TEST(MbrTest, PointInMbrIsClosed) {
    const Rect r = {0, 2, 1, 3};
    struct Case {
        float x, y;
        bool inside;
    };
    const Case cases[] = {{1, 2, true}, {0, 1, true}, {2, 3, true}, {2.0001f, 2, false}, {1, 0.999f, false}};
    for (const Case& c : cases) {
        const float p[] = {c.x, c.y};
        EXPECT_EQ(point_in_mbr(p, r.data(), 2), c.inside) << c.x << "," << c.y;
    }
    EXPECT_TRUE(in_interval(1, 1, 1));
    EXPECT_FALSE(in_interval(0, 1, 0));  // an empty interval holds nothing
}

TEST(MbrTest, EnlargeCoversBoth) {
    const Rect a = {0, 2, 5, 6};
    const Rect b = {1, 3, -1, 5.5f};
    Rect out(4, -99);
    enlarge(2, out.data(), a.data(), b.data());
    EXPECT_EQ(out, (Rect{0, 3, -1, 6}));
    enlarge(2, out.data(), b.data(), a.data());
    EXPECT_EQ(out, (Rect{0, 3, -1, 6}));
    enlarge(2, out.data(), a.data(), a.data());
    EXPECT_EQ(out, a);
}

SortRecord record(int key_dim, const Rect& r, const float* center = nullptr, int index = 0) {
    return SortRecord{key_dim, r.data(), center, index};
}

TEST(MbrTest, BoundComparators) {
    const Rect a = {1, 5, 0, 2};
    const Rect b = {1, 4, 3, 3};
    // Dimension 0: equal lows, a's high is greater; dimension 1: a's bounds are smaller.
    EXPECT_EQ(sort_by_low(record(0, a), record(0, b)), 0);
    EXPECT_EQ(sort_by_high(record(0, a), record(0, b)), 1);
    EXPECT_EQ(sort_by_high(record(0, b), record(0, a)), -1);
    EXPECT_EQ(sort_by_low(record(1, a), record(1, b)), -1);
    EXPECT_EQ(sort_by_low(record(1, b), record(1, a)), 1);
    EXPECT_EQ(sort_by_high(record(1, a), record(1, b)), -1);
    // The axis comes from the first record.
    EXPECT_EQ(sort_by_high(record(0, a), record(1, b)), 1);
    EXPECT_EQ(sort_by_value(1.5f, 2.0f), -1);
    EXPECT_EQ(sort_by_value(2.0f, 2.0f), 0);
    EXPECT_EQ(sort_by_value(3.0f, 2.0f), 1);
}

TEST(MbrTest, SortingByLowAscends) {
    std::vector<Rect> rects = {{3, 4, 0, 1}, {-1, 0, 0, 1}, {3, 9, 0, 1}, {0.5f, 1, 0, 1}, {2, 2, 0, 1}};
    std::vector<SortRecord> records;
    for (size_t i = 0; i < rects.size(); i++) records.push_back(record(0, rects[i], nullptr, static_cast<int>(i)));
    std::sort(records.begin(), records.end(),
              [](const SortRecord& x, const SortRecord& y) { return sort_by_low(x, y) < 0; });
    std::vector<float> lows;
    for (const SortRecord& r : records) lows.push_back(r.mbr[0]);
    EXPECT_EQ(lows, (std::vector<float>{-1, 0.5f, 2, 3, 3}));
    EXPECT_EQ(records[0].index, 1);
    EXPECT_EQ(records[1].index, 3);
}

TEST(MbrTest, CenterDistance) {
    const float center[] = {1, 1};
    const Rect near_x = {1, 3, 0, 2};    // centre (2, 1): distance 1
    const Rect far = {2, 4, 2, 4};       // centre (3, 3): distance 8
    const Rect near_y = {0, 2, -1, 1};   // centre (1, 0): distance 1
    const Rect around = {0, 2, 0, 2};    // centre (1, 1): distance 0
    EXPECT_FLOAT_EQ(center_distance_sq(record(2, far, center), 2), 8);
    EXPECT_FLOAT_EQ(center_distance_sq(record(2, far, center), 1), 4) << "only the first n dimensions";
    EXPECT_EQ(sort_by_center_distance(record(2, near_x, center), record(2, far, center)), -1);
    EXPECT_EQ(sort_by_center_distance(record(2, far, center), record(2, near_x, center)), 1);
    EXPECT_EQ(sort_by_center_distance(record(2, near_x, center), record(2, near_y, center)), 0);
    EXPECT_EQ(sort_by_center_distance(record(2, around, center), record(2, near_y, center)), -1);
    // The first record's key_dim is the number of dimensions summed: with 1, near_y's centre
    // (x = 1) lies on the centre and beats near_x.
    EXPECT_EQ(sort_by_center_distance(record(1, near_y, center), record(2, near_x, center)), -1);
}

TEST(MbrTest, CenterDistanceRoundsEverySquareBeforeTheSum) {
    // Offsets 2^-12 and 1 + 2^-12: the second square, 1 + 2^-11 + 2^-24, rounds to
    // 1 + 2^-11, and adding 2^-24 to that rounds to it again. Fused into one
    // multiply-add the two 2^-24 would meet and give 1 + 2^-11 + 2^-23.
    const float center[] = {0, 0};
    const Rect r = {0x1p-12f, 0x1p-12f, 0x1.001p0f, 0x1.001p0f};
    EXPECT_EQ(center_distance_sq(record(2, r, center), 2), 0x1.002p0f);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The first fault in dimension order, a value that is not finite before an inverted
// interval of the same dimension; equal bounds are no fault.
TEST(BoxFaultTest, FirstFaultInDimensionOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        std::vector<float> box;
        BoxFault::Kind kind;
        int dimension;
    } cases[] = {
        {{0, 1, 2, 3}, BoxFault::none, -1},
        {{1, 1, -2, -2}, BoxFault::none, -1},
        {{0, 1, 3, 2}, BoxFault::inverted, 1},
        {{nan, 1, 3, 2}, BoxFault::not_finite, 0},
        {{2, 1, 0, inf}, BoxFault::inverted, 0},
        {{0, 1, -inf, 0, 5, 4}, BoxFault::not_finite, 1},
    };
    for (const auto& c : cases) {
        const BoxFault f = box_fault(c.box.data(), static_cast<int>(c.box.size() / 2));
        EXPECT_EQ(f.kind, c.kind) << ::testing::PrintToString(c.box);
        EXPECT_EQ(f.dimension, c.dimension) << ::testing::PrintToString(c.box);
    }
}

// The many-box form of the meeting test answers as box_meets_window for every box and
// window, ordered or not: coordinates from a small set with ties, signed zeros,
// infinities and NaN, so every comparison's edge case meets every other, in 2-d (the
// four-lane path) and 3-d.
TEST(WindowMeetingTest, AnswersAsTheOneBoxTest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {-inf, -1.0f, -0.0f, 0.0f, 1.0f, 2.0f, inf, nan};
    constexpr int kValues = sizeof(values) / sizeof(values[0]);
    unsigned seed = 12345;
    auto pick = [&]() {
        seed = seed * 1103515245u + 12345u;
        return values[(seed >> 16) % kValues];
    };
    for (int d : {2, 3}) {
        long met = 0, missed = 0, ordered = 0;
        for (int w = 0; w < 400; w++) {
            Rect q(2 * d);
            for (float& v : q) v = pick();
            const WindowMeeting<2> two(q.data(), 2);
            const WindowMeeting<0> any(q.data(), d);
            ordered += any.ordered();
            for (int b = 0; b < 200; b++) {
                Rect m(2 * d);
                for (float& v : m) v = pick();
                const bool expected = box_meets_window(m.data(), q.data(), d);
                ASSERT_EQ(any.meets(m.data()), expected)
                    << ::testing::PrintToString(m) << " against " << ::testing::PrintToString(q);
                if (any.ordered()) {
                    ASSERT_EQ(any.overlaps(m.data()), expected);
                }
                if (d == 2) {
                    ASSERT_EQ(two.meets(m.data()), expected);
                    if (two.ordered()) {
                        ASSERT_EQ(two.overlaps(m.data()), expected);
                    }
                }
                (expected ? met : missed)++;
            }
        }
        // Both answers and both kinds of window were tried.
        EXPECT_GT(met, 0);
        EXPECT_GT(missed, 0);
        EXPECT_GT(ordered, 0);
        EXPECT_LT(ordered, 400);
    }
    // A window inverted in one dimension is met by a box that contains it there and
    // overlaps nothing: only the full test says so.
    const Rect inverted = {600, 400, 0, 10};
    const Rect box = {450, 500, -5, 20};
    const WindowMeeting<2> meeting(inverted.data(), 2);
    EXPECT_FALSE(meeting.ordered());
    EXPECT_TRUE(meeting.meets(box.data()));
    EXPECT_TRUE(box_meets_window(box.data(), inverted.data(), 2));
}

}  // namespace
}  // namespace quillon
