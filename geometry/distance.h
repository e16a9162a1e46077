// Distance primitives between points and MBRs, and the branch-list pruning of the
// depth-first nearest-neighbour descent.
//
// Points are d floats; MBRs 2*d floats low0, high0, low1, high1, ... Distances stay
// squared (no square root is taken). The sums are accumulated term by term in double
// precision and stored back to single precision after every term, so results match
// that exact rounding sequence. Nothing here allocates or keeps state.
#pragma once

#include <cmath>

namespace quillon {

namespace distance_detail {

// One term of a squared distance: the single-precision difference, squared and
// added in double, the sum rounded back to single precision.
inline float add_square(float sum, float diff) {
    return static_cast<float>(static_cast<double>(sum) + std::pow(static_cast<double>(diff), 2.0));
}

// The squared minimum distance, term by term in dimension order; D > 0 fixes the
// dimension at compile time, with the same operations in the same order.
template <int D>
inline float mindist_sq_of(const float* p, int p_stride, const float* m, int d) {
    const int dd = D > 0 ? D : d;
    float sum = 0.0f;
    for (int i = 0; i < dd; ++i) {
        const float x = p[i * p_stride];
        const float low = m[2 * i];
        const float high = m[2 * i + 1];
        float r = x;
        if (x < low) r = low;
        else if (x > high) r = high;
        sum = add_square(sum, x - r);
    }
    return sum;
}

}  // namespace distance_detail

// Squared minimum distance from point p to MBR m (0 when p lies inside).
float mindist_sq(const float* p, const float* m, int d);
// The same for a point whose coordinates lie p_stride floats apart (p[i * p_stride]),
// so a query record's low corner can be used in place.
float mindist_sq(const float* p, int p_stride, const float* m, int d);
// mindist_sq(p, p_stride, m, 2) inline, for the searches' 2-d walks: the same
// operations in the same order.
inline float mindist_sq_2d(const float* p, int p_stride, const float* m) {
    return distance_detail::mindist_sq_of<2>(p, p_stride, m, 2);
}

// Squared distance between points p and r.
float point_dist_sq(const float* p, const float* r, int d);

// Squared minimum distance between MBRs a and b: per dimension the gap between the
// closed intervals (0 where they meet), term by term as mindist_sq (0 when they meet).
float box_dist_sq(const float* a, const float* b, int d);

// Squared MINMAXDIST of point p and MBR m, over dimensions 0 and 1 only.
// Requires: p has at least 2 floats and m at least 4.
float minmaxdist_sq(const float* p, const float* m);

// True when the MBR does not come closer to p than r (up to a 1e-8 tolerance on
// r*r minus the squared minimum distance).
bool mbr_outside_radius(int d, const float* mbr, const float* p, float r);

// True when inner lies inside outer (closed intervals) in every dimension.
bool mbr_contains(const float* outer, const float* inner, int d);

// One element of the branch list of a depth-first descent.
struct BranchRecord {
    int branch;         // identifies the branch; not read by the pruning
    float mindist;      // squared minimum distance from the query point
    float minmaxdist;   // squared MINMAXDIST from the query point
    int spare;          // free for the caller; not read by the pruning
};

// Prunes a branch list sorted by ascending mindist and lowers *nearest to the
// smallest surviving minmaxdist. Returns how many leading records survive; the
// records themselves are not moved. Fatal "Error in pruneBrunchList\n" when the list
// turns out not to be sorted by mindist.
int prune_branch_list(float* nearest, const BranchRecord* list, int n);

}  // namespace quillon
