/*
 * Measures boxes held as interleaved low and high floats, combines them, finds their faults and
 * orders them for sorting. The functions share no state; results come back by value or in the
 * caller's storage, except an intersection, which is a new array the caller owns. The record
 * comparators take key_dim from their first argument alone, so records sorted together must agree
 * on it.
 */
#include "geometry/mbr.h"

#include <cmath>

namespace quillon {

float area(int d, const float* mbr) {
    float a = 1.0f;
    for (int i = 0; i < d; i++) a *= mbr[2 * i + 1] - mbr[2 * i];
    return a;
}

float margin(int d, const float* mbr) {
    float m = 0.0f;
    for (int i = 0; i < d; i++) m += mbr[2 * i + 1] - mbr[2 * i];
    return m;
}

BoxFault box_fault(const float* mbr, int d) {
    BoxFault fault;
    for (int i = 0; i < d && fault.kind == BoxFault::none; i++) {
        fault.dimension = i;
        // Tested before the order of the bounds, because a NaN compares false with everything and
        // would pass the inverted test.
        if (!std::isfinite(mbr[2 * i]) || !std::isfinite(mbr[2 * i + 1])) {
            fault.kind = BoxFault::not_finite;
        } else if (mbr[2 * i] > mbr[2 * i + 1]) {
            fault.kind = BoxFault::inverted;
        }
    }
    // The loop leaves the last dimension it tested here, so a sound box needs the reset.
    if (fault.kind == BoxFault::none) fault.dimension = -1;
    return fault;
}

bool point_in_mbr(const float* point, const float* mbr, int d) {
    for (int i = 0; i < d; i++)
        if (!in_interval(point[i], mbr[2 * i], mbr[2 * i + 1])) return false;
    return true;
}

std::unique_ptr<float[]> intersection_mbr(int d, const float* r1, const float* r2) {
    // Touching boxes pass and give a flat side: [0, 2] and [2, 5] yield [2, 2].
    if (!mbrs_intersect(d, r1, r2)) return nullptr;
    std::unique_ptr<float[]> out(new float[2 * static_cast<size_t>(d)]);
    for (int i = 0; i < d; i++) {
        out[2 * i] = r1[2 * i] > r2[2 * i] ? r1[2 * i] : r2[2 * i];
        out[2 * i + 1] = r1[2 * i + 1] < r2[2 * i + 1] ? r1[2 * i + 1] : r2[2 * i + 1];
    }
    return out;
}

void enlarge(int d, float* out, const float* r1, const float* r2) {
    for (int i = 0; i < d; i++) {
        // Each slot is read before it is written, so out may be r1 or r2 itself.
        out[2 * i] = r1[2 * i] < r2[2 * i] ? r1[2 * i] : r2[2 * i];
        out[2 * i + 1] = r1[2 * i + 1] > r2[2 * i + 1] ? r1[2 * i + 1] : r2[2 * i + 1];
    }
}

static int sign_of_difference(float diff) {
    if (diff < 0.0f) return -1;
    if (diff == 0.0f) return 0;
    return 1;
}

int sort_by_low(const SortRecord& x, const SortRecord& y) {
    int a = x.key_dim;
    return sign_of_difference(x.mbr[2 * a] - y.mbr[2 * a]);
}

int sort_by_high(const SortRecord& x, const SortRecord& y) {
    int a = x.key_dim;
    return sign_of_difference(x.mbr[2 * a + 1] - y.mbr[2 * a + 1]);
}

float center_distance_sq(const SortRecord& r, int n) {
    float sum = 0.0f;
    for (int i = 0; i < n; i++) {
        // A side [2, 6] against a centre of 1 adds (4 - 1)^2 = 9.
        float c = (r.mbr[2 * i] + r.mbr[2 * i + 1]) / 2.0f - r.center[i];
        sum += c * c;
    }
    return sum;
}

int sort_by_center_distance(const SortRecord& x, const SortRecord& y) {
    int n = x.key_dim;
    float sx = center_distance_sq(x, n);
    float sy = center_distance_sq(y, n);
    if (sx < sy) return -1;
    if (sx == sy) return 0;
    return 1;
}

int sort_by_value(float x, float y) {
    if (x < y) return -1;
    if (x == y) return 0;
    // Also reached when either value is NaN, as both tests above fail.
    return 1;
}

}  // namespace quillon
