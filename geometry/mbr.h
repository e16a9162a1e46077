// MBR arithmetic and the comparators by which insertion and split sort entries.
//
// An MBR of dimension d is 2*d floats: low0, high0, low1, high1, ... Intervals are
// closed, so touching rectangles intersect. All arithmetic is single precision.
// Nothing here keeps state or allocates, except intersection_mbr's result.
#pragma once

#include <memory>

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
