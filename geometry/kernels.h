// Motion primitives and the distance kernels that parameterise the nearest-neighbour
// searches.
//
// A kernel buffer is 4*d floats: an MBR (low0, high0, low1, high1, ...) followed by
// the velocities of its edges in the same layout; motion is linear from time 0.
// Times are single precision; 1e20 means never and -1e20 marks the absence of a
// crossing. Squared distances have no "never": they are finite for finite
// coordinates (beyond the float range they saturate at the largest float).
// Every kernel has the signature of `Kernel`; smaller values are better.
// In the k-nearest form the call is kernel(entry buffer, query record, null, d); in
// the influence form kernel(member buffer, candidate buffer, query record, d).
// Nothing here allocates or keeps state.
#pragma once

#include <limits>

#include "common/infinity.h"
#include "geometry/distance.h"

namespace quillon {

// A time that never comes, and the mark of an absent crossing time.
constexpr float kNever = kInfinity;
constexpr float kNoCrossing = -kInfinity;

using Kernel = float (*)(const float*, const float*, const float*, int);

// The data kernel and the directory kernel a search runs with, and whether their
// values know "never": a time of 1e20 or more never comes, so a search may leave such
// an entry behind; a distance, however large, is still a distance.
struct KernelPair {
    Kernel data;
    Kernel dir;
    bool has_never;
};

// The pair these two kernels form: the point and box pairs have no "never"; every other pair
// (the moving-window and influence pairs, or any mixture) keeps 1e20 as "never".
KernelPair kernel_pair(Kernel data, Kernel dir);

// Closed-interval and time helpers.
inline bool time_within(float t, float lo, float hi) { return lo <= t && t <= hi; }
// The closed intervals [a0, a1] and [b0, b1] share a point.
inline bool intervals_meet(float a0, float a1, float b0, float b1) {
    return (a0 > b0 ? a0 : b0) <= (a1 < b1 ? a1 : b1);
}
// They overlap with each sticking out on a different side.
inline bool intervals_cross(float a0, float a1, float b0, float b1) {
    return (a0 < b0 && b0 <= a1 && a1 < b1) || (b0 < a0 && a0 <= b1 && b1 < a1);
}

// Real roots of qa*t^2 + qb*t + qc = 0 in single precision: r1 = (-qb - sqrt(D))/2/qa,
// r2 = (-qb + sqrt(D))/2/qa (not sorted); a linear equation gives r1 = r2.
bool solve_quadratic(float qa, float qb, float qc, float& r1, float& r2);

// The period [tmin, tmax] during which the moving boxes A (edge velocities VA) and
// B (VB) intersect: per dimension, exactly the times t >= 0 at which both closed
// intervals meet, intersected over all dimensions. An unbounded period ends at
// 1e20; no meeting gives tmin = tmax = 1e20.
void meet_period(const float* A, const float* B, const float* VA, const float* VB, int d,
                 float& tmin, float& tmax);

// The earliest time in [t_from, t_to] at which an edge of A crosses the same-side
// edge of B (t_from itself when the boxes cross there in some dimension); 1e20 if none.
float edge_cross_time(const float* A, const float* B, const float* VA, const float* VB, int d,
                      float t_from, float t_to);

// The time at which point Q becomes at least as close to point R as point P is.
// Points are read in two dimensions: position (X[0], X[2]), velocity (X[2d], X[2d+2]).
// Requires: d >= 2.
float overtake_time(const float* P, const float* Q, const float* R, int d);

// overtake_time of member A against the point of directory rectangle B that the
// query point C reaches first along its largest gap; 0 when C lies inside B.
// Requires: d >= 2.
float face_overtake_time(const float* A, const float* B, const float* C, int d);

// Point pair: squared minimum distance from the query's low corner to the entry;
// a distance beyond the float range is the largest float, so it still ranks.
float mindist_data_kernel(const float* a, const float* b, const float* q, int d);
float mindist_dir_kernel(const float* a, const float* b, const float* q, int d);
// Their value for a 2-d entry MBR and query record, inline for the searches' walks.
inline float mindist_kernel_2d(const float* entry, const float* query) {
    const float v = mindist_sq_2d(query, 2, entry);
    return v > std::numeric_limits<float>::max() ? std::numeric_limits<float>::max() : v;
}

// Box pair: squared minimum distance from the query record's MBR to the entry's
// (0 when they meet), saturating as the point pair does. For a directory rectangle it
// bounds every box inside from below, so the same function serves both.
float box_data_kernel(const float* a, const float* b, const float* q, int d);
float box_dir_kernel(const float* a, const float* b, const float* q, int d);

// Moving-window pair: when the entry's relation to the moving window b changes.
float window_data_kernel(const float* a, const float* b, const float* q, int d);
float window_dir_kernel(const float* a, const float* b, const float* q, int d);

// Influence pair: when candidate b (or some point of directory rectangle b) becomes
// at least as close to the moving query point q as member a.
float influence_data_kernel(const float* a, const float* b, const float* q, int d);
float influence_dir_kernel(const float* a, const float* b, const float* q, int d);

}  // namespace quillon
