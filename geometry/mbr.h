// MBR arithmetic and the comparators by which insertion and split sort entries.
//
// An MBR of dimension d is 2*d floats: low0, high0, low1, high1, ... Intervals are
// closed, so touching rectangles intersect. All arithmetic is single precision.
// Nothing here keeps state or allocates, except intersection_mbr's result.
#pragma once

#include <cstdint>
#include <memory>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace quillon {

float area(int d, const float* mbr);
float margin(int d, const float* mbr);
inline bool in_interval(float x, float low, float high) { return low <= x && x <= high; }
bool point_in_mbr(const float* point, const float* mbr, int d);
// The first fault that keeps a box of 2*d floats from being stored or used as a window:
// a coordinate that is not finite, or a low above its high, in the first dimension
// that has one; none otherwise. Every caller that checks a box asks this, and words
// the fault in its own message.
struct BoxFault {
    enum Kind { none, not_finite, inverted } kind = none;
    int dimension = -1;
};
BoxFault box_fault(const float* mbr, int d);
inline bool mbrs_intersect(int d, const float* r1, const float* r2) {
    for (int i = 0; i < d; i++) {
        if (r1[2 * i] > r2[2 * i + 1] || r1[2 * i + 1] < r2[2 * i]) return false;
    }
    return true;
}
// The window query's meeting test, for its walk and the node objects alike: whether the
// box m contains the window q or overlaps it in every dimension (closed intervals, so
// touching counts), stopping at the first dimension after which neither can hold. D > 0
// fixes the dimension at compile time.
template <int D = 0>
inline bool box_meets_window(const float* m, const float* q, int d) {
    const int dd = D > 0 ? D : d;
    bool contains = true;
    bool overlaps = true;
    for (int i = 0; i < dd; i++) {
        const float el = m[2 * i], eh = m[2 * i + 1];
        const float ql = q[2 * i], qh = q[2 * i + 1];
        if (!(el <= ql && qh <= eh)) contains = false;
        if (!(ql <= eh && qh >= el)) overlaps = false;
        if (!contains && !overlaps) return false;
    }
    return true;
}
// box_meets_window for many boxes against one window. When every low of the window lies
// at or below its high (no NaN among them), a box that contains the window overlaps it
// too, so the overlap test alone gives the same answer; it is computed without a branch
// on the data, so boxes that meet and boxes that do not cost the same. Any other window
// takes box_meets_window itself.
template <int D = 0>
class WindowMeeting {
public:
    WindowMeeting(const float* q, int d) : q_(q), d_(D > 0 ? D : d) {
        for (int i = 0; i < d_; i++) ordered_ &= q[2 * i] <= q[2 * i + 1];
#if defined(__SSE2__)
        if (D == 2) {
            sign_odd_ = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
            bounds_ = _mm_set_ps(-q[2], q[3], -q[0], q[1]);
        }
#endif
    }
    // Whether overlaps() answers as box_meets_window does.
    bool ordered() const { return ordered_; }
    // Every dimension's closed intervals meet.
    bool overlaps(const float* m) const {
#if defined(__SSE2__)
        if (D == 2) {
            // q0 <= m1 as -m1 <= -q0 (a sign flip is exact), so one comparison of four
            // lanes: (m0, -m1, m2, -m3) <= (q1, -q0, q3, -q2).
            const __m128 flipped = _mm_xor_ps(_mm_loadu_ps(m), sign_odd_);
            return _mm_movemask_ps(_mm_cmple_ps(flipped, bounds_)) == 0xF;
        }
#endif
        bool all = true;
        for (int i = 0; i < d_; i++) all &= (q_[2 * i] <= m[2 * i + 1]) & (m[2 * i] <= q_[2 * i + 1]);
        return all;
    }
    bool meets(const float* m) const { return ordered_ ? overlaps(m) : box_meets_window<D>(m, q_, d_); }

private:
    const float* q_;
    int d_;
    bool ordered_ = true;
#if defined(__SSE2__)
    __m128 sign_odd_ = _mm_setzero_ps();
    __m128 bounds_ = _mm_setzero_ps();
#endif
};
// The intersection of two MBRs, or null when they are disjoint.
std::unique_ptr<float[]> intersection_mbr(int d, const float* r1, const float* r2);
// Volume of the intersection of two MBRs (0 when disjoint or touching). Inline:
// choose-subtree calls it O(n^2) times per insertion.
inline float overlap(int d, const float* r1, const float* r2) {
    float sum = 1.0f;
    for (int i = 0; i < d; i++) {
        const float a0 = r1[2 * i], a1 = r1[2 * i + 1];
        const float b0 = r2[2 * i], b1 = r2[2 * i + 1];
        // Disjoint intervals are exactly the fourth case below; most pairs are, so test it first.
        if (a0 > b1 || a1 < b0) return 0.0f;
        if (in_interval(a1, b0, b1)) {
            sum *= in_interval(a0, b0, b1) ? a1 - a0 : a1 - b0;
        } else if (in_interval(a0, b0, b1)) {
            sum *= b1 - a0;
        } else if (in_interval(b0, a0, a1) && in_interval(b1, a0, a1)) {
            sum *= b1 - b0;
        } else {
            return 0.0f;
        }
    }
    return sum;
}
// out (2*d floats, caller storage) = the smallest MBR covering r1 and r2.
void enlarge(int d, float* out, const float* r1, const float* r2);

// The record sorted during split and forced reinsertion.
struct SortRecord {
    int key_dim;           // the axis for the bound comparators; the dimension for the centre one
    const float* mbr;      // the entry's MBR, not owned
    const float* center;   // the overflowing node's centre (centre comparator only)
    int index;             // the entry's slot before sorting
};

// Three-way comparators (-1, 0, 1) for ascending order.
int sort_by_low(const SortRecord& x, const SortRecord& y);
int sort_by_high(const SortRecord& x, const SortRecord& y);
int sort_by_center_distance(const SortRecord& x, const SortRecord& y);
int sort_by_value(float x, float y);

// The squared centre distance used by sort_by_center_distance, exposed so a sort
// can compute each record's key once.
float center_distance_sq(const SortRecord& r, int n);

}  // namespace quillon
