/*
 * Measures squared distances between points and boxes, and shortens a nearest-neighbour branch
 * list by such bounds. Both mindist_sq overloads end in one shared template, which
 * mbr_outside_radius reaches through them. prune_branch_list calls none of these functions: it
 * reads bounds already stored in the records.
 */
#include "geometry/distance.h"


#include "common/error.h"
#include "common/infinity.h"

namespace quillon {

using distance_detail::add_square;

float mindist_sq(const float* p, const float* m, int d) { return mindist_sq(p, 1, m, d); }

float mindist_sq(const float* p, int p_stride, const float* m, int d) {
    return distance_detail::mindist_sq_of<0>(p, p_stride, m, d);
}

float point_dist_sq(const float* p, const float* r, int d) {
    float sum = 0.0f;
    for (int i = 0; i < d; ++i) sum = add_square(sum, p[i] - r[i]);
    return sum;
}

float box_dist_sq(const float* a, const float* b, int d) {
    float sum = 0.0f;
    for (int i = 0; i < d; ++i) {
        float gap = 0.0f;
        if (a[2 * i + 1] < b[2 * i]) gap = b[2 * i] - a[2 * i + 1];
        else if (b[2 * i + 1] < a[2 * i]) gap = a[2 * i] - b[2 * i + 1];
        sum = add_square(sum, gap);
    }
    return sum;
}

// Sums the squares to the farther edges, then swaps one dimension at a time to its nearer edge and
// keeps the smallest total. For p = (0, 0) and the box [1, 3] x [2, 4], s = 9 + 16 = 25, the
// candidates are 1 + 16 = 17 and 4 + 9 = 13, and the result is 13.
float minmaxdist_sq(const float* p, const float* m) {
    float near_edge[2];
    float far_edge[2];
    float s = 0.0f;
    for (int k = 0; k < 2; ++k) {
        const float low = m[2 * k];
        const float high = m[2 * k + 1];
        const float mid = (low + high) / 2.0f;
        far_edge[k] = p[k] >= mid ? low : high;
        near_edge[k] = p[k] <= mid ? low : high;
        s = add_square(s, p[k] - far_edge[k]);
    }
    float result = kInfinity;
    for (int k = 0; k < 2; ++k) {
        const float dn = p[k] - near_edge[k];
        const float df = p[k] - far_edge[k];
        const float candidate = dn * dn + (s - df * df);
        if (candidate < result) result = candidate;
    }
    return result;
}

bool mbr_outside_radius(int d, const float* mbr, const float* p, float r) {
    const float rr = r * r;
    const float dist = mindist_sq(p, mbr, d);
    const float diff = rr - dist;
    // Touching counts as outside: r = 5 with a squared distance of 25 leaves 0.
    return static_cast<double>(diff) < 1e-8;
}

bool mbr_contains(const float* outer, const float* inner, int d) {
    for (int i = 0; i < d; ++i) {
        if (!(outer[2 * i] <= inner[2 * i] && inner[2 * i + 1] <= outer[2 * i + 1])) return false;
    }
    return true;
}

int prune_branch_list(float* nearest, const BranchRecord* list, int n) {
    int last = n;
    // Downward pruning: a branch whose minmaxdist lies below another's mindist
    // guarantees an object closer than everything from that other branch on.
    for (int i = 0; i < last; ++i) {
        // The last record has the largest mindist in a sorted list, so this one test tells whether
        // anything can be cut.
        if (list[i].minmaxdist < list[last - 1].mindist) {
            for (int j = 0; j < last; ++j) {
                // With minmaxdist 5 at i = 0 and mindists 1, 4, 6, 9, last drops to 2.
                if (j != i && list[j].mindist > list[i].minmaxdist) {
                    last = j;
                    if (j <= i) error("Error in pruneBrunchList\n", true, ErrorKind::bad_argument);
                    break;
                }
            }
        }
    }
    for (int i = 0; i < last; ++i) {
        if (*nearest > list[i].minmaxdist) *nearest = list[i].minmaxdist;
    }
    // Upward pruning: nothing from the first branch beyond the estimate on.
    for (int i = 0; i < last; ++i) {
        // Strict, so a branch exactly at the estimate survives; sorting puts all later ones beyond
        // it too.
        if (list[i].mindist > *nearest) return i;
    }
    return last;
}

}  // namespace quillon
