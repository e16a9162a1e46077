#include "geometry/kernels.h"

#include <cmath>
#include <limits>

namespace quillon {

namespace {


// A point moving in the plane, as the influence kernels read it from a buffer.
struct MovingPoint {
    float x, y, vx, vy;
};

MovingPoint point_of(const float* X, int d) { return {X[0], X[2], X[2 * d], X[2 * d + 2]}; }

float overtake(const MovingPoint& p, const MovingPoint& q, const MovingPoint& r) {
    const float dpx = p.x - r.x, dpy = p.y - r.y, dpvx = p.vx - r.vx, dpvy = p.vy - r.vy;
    const float dqx = q.x - r.x, dqy = q.y - r.y, dqvx = q.vx - r.vx, dqvy = q.vy - r.vy;
    const float gamma1 = dpx * dpx + dpy * dpy;
    const float gamma2 = dqx * dqx + dqy * dqy;
    if (gamma2 <= gamma1) return 0.0f;
    const float alpha1 = dpvx * dpvx + dpvy * dpvy;
    const float beta1 = 2.0f * (dpx * dpvx + dpy * dpvy);
    const float alpha2 = dqvx * dqvx + dqvy * dqvy;
    const float beta2 = 2.0f * (dqx * dqvx + dqy * dqvy);
    const float alpha = alpha1 - alpha2;
    float r1 = 0.0f, r2 = 0.0f;
    if (!solve_quadratic(alpha, beta1 - beta2, gamma1 - gamma2, r1, r2)) {
        return alpha <= 0.0f ? kNever : 0.0f;
    }
    if (alpha > 0.0f) {
        if (r1 >= 0.0f) return 0.0f;
        return r2 >= 0.0f ? r2 : 0.0f;
    }
    // Roots in solve_quadratic's order: for alpha < 0 this is the later crossing.
    if (r2 < 0.0f) return kNever;
    return r1 >= 0.0f ? r1 : 0.0f;
}

}  // namespace

bool solve_quadratic(float qa, float qb, float qc, float& r1, float& r2) {
    if (qa == 0.0f && qb == 0.0f) return false;
    if (qa == 0.0f) {
        r1 = r2 = -qc / qb;
        return true;
    }
    const float disc = qb * qb - 4.0f * qa * qc;
    if (disc < 0.0f) return false;
    const float s = std::sqrt(disc);
    r1 = ((-qb - s) / 2.0f) / qa;
    r2 = ((-qb + s) / 2.0f) / qa;
    return true;
}

void meet_period(const float* A, const float* B, const float* VA, const float* VB, int d,
                 float& tmin, float& tmax) {
    tmin = kNoCrossing;
    tmax = kNever;
    for (int i = 0; i < d; ++i) {
        const float a0 = A[2 * i], a1 = A[2 * i + 1], b0 = B[2 * i], b1 = B[2 * i + 1];
        const float u0 = VA[2 * i], u1 = VA[2 * i + 1], w0 = VB[2 * i], w1 = VB[2 * i + 1];
        // The intervals meet at t exactly while a0 + u0 t <= b1 + w1 t and
        // a1 + u1 t >= b0 + w0 t. Each is linear in t, so each holds on a ray or a
        // segment of [0, inf) bounded by its root; the dimension's period is their
        // intersection. The roots are the single-precision crossing times.
        float lo = 0.0f;
        float hi = kNever;
        bool empty = false;
        if (w1 == u0) {
            if (!(a0 <= b1)) empty = true;
        } else {
            const float t1 = (a0 - b1) / (w1 - u0);  // A's low edge meets B's high edge
            if (w1 > u0) {
                if (t1 > lo) lo = t1;                 // holds from t1 on
            } else if (t1 < 0.0f) {
                empty = true;                         // held only before time 0
            } else if (t1 < hi) {
                hi = t1;                              // holds until t1
            }
        }
        if (w0 == u1) {
            if (!(a1 >= b0)) empty = true;
        } else {
            const float t2 = (a1 - b0) / (w0 - u1);  // A's high edge meets B's low edge
            if (u1 > w0) {
                if (t2 > lo) lo = t2;
            } else if (t2 < 0.0f) {
                empty = true;
            } else if (t2 < hi) {
                hi = t2;
            }
        }
        if (empty || lo > hi) lo = hi = kNever;
        if (lo > tmin) tmin = lo;
        if (hi < tmax) tmax = hi;
    }
    if (tmin > tmax) tmin = tmax = kNever;
}

float edge_cross_time(const float* A, const float* B, const float* VA, const float* VB, int d,
                      float t_from, float t_to) {
    float result = kNever;
    for (int i = 0; i < d; ++i) {
        const float a0 = A[2 * i], a1 = A[2 * i + 1], b0 = B[2 * i], b1 = B[2 * i + 1];
        const float u0 = VA[2 * i], u1 = VA[2 * i + 1], w0 = VB[2 * i], w1 = VB[2 * i + 1];
        const float s1 = w0 != u0 ? (a0 - b0) / (w0 - u0) : kNoCrossing;  // low edges meet
        const float s2 = w1 != u1 ? (a1 - b1) / (w1 - u1) : kNoCrossing;  // high edges meet
        const float a_low = u0 * t_from + a0;
        const float a_high = u1 * t_from + a1;
        const float b_low = w0 * t_from + b0;
        const float b_high = w1 * t_from + b1;
        float value = kNever;
        if (intervals_cross(a_low, a_high, b_low, b_high)) {
            value = t_from;
        } else {
            const bool in1 = time_within(s1, t_from, t_to);
            const bool in2 = time_within(s2, t_from, t_to);
            if (in1 && in2) value = s2 < s1 ? s2 : s1;
            else if (in1) value = s1;
            else if (in2) value = s2;
        }
        if (value < result) result = value;
    }
    return result;
}

float overtake_time(const float* P, const float* Q, const float* R, int d) {
    return overtake(point_of(P, d), point_of(Q, d), point_of(R, d));
}

float face_overtake_time(const float* A, const float* B, const float* C, int d) {
    bool inside = true;
    for (int i = 0; i < d && inside; ++i) {
        inside = B[2 * i] <= C[2 * i] && C[2 * i] <= B[2 * i + 1];
    }
    if (inside) return 0.0f;
    int k = 0;
    float widest = kNoCrossing;
    for (int i = 0; i < d; ++i) {
        const float c = C[2 * i];
        const float gap = c < B[2 * i] ? B[2 * i] - c : c - B[2 * i + 1];
        if (gap > widest) {
            widest = gap;
            k = i;
        }
    }
    // The rectangle collapses to the point C reaches first: the near face in
    // dimension k, C's own coordinates and motion elsewhere. Only the low corner of
    // dimensions 0 and 1 is read, so only that part is formed.
    float pos[2], vel[2];
    for (int i = 0; i < 2; ++i) {
        if (i == k) {
            const bool below = C[2 * k] < B[2 * k];
            pos[i] = below ? B[2 * k] : B[2 * k + 1];
            vel[i] = below ? B[2 * d + 2 * k] : B[2 * d + 2 * k + 1];
        } else {
            pos[i] = C[2 * i];
            vel[i] = C[2 * d + 2 * i];
        }
    }
    return overtake(point_of(A, d), MovingPoint{pos[0], pos[1], vel[0], vel[1]}, point_of(C, d));
}

namespace {

// Squared distances beyond the float range saturate instead of becoming infinite, so
// every object stays below a search's starting bound and can still be found.
float point_distance(const float* entry, const float* query, int d) {
    const float v = mindist_sq(query, 2, entry, d);
    return v > std::numeric_limits<float>::max() ? std::numeric_limits<float>::max() : v;
}

float box_distance(const float* entry, const float* query, int d) {
    const float v = box_dist_sq(query, entry, d);
    return v > std::numeric_limits<float>::max() ? std::numeric_limits<float>::max() : v;
}

}  // namespace

float mindist_data_kernel(const float* a, const float* b, const float*, int d) { return point_distance(a, b, d); }

float mindist_dir_kernel(const float* a, const float* b, const float*, int d) { return point_distance(a, b, d); }

float box_data_kernel(const float* a, const float* b, const float*, int d) { return box_distance(a, b, d); }

float box_dir_kernel(const float* a, const float* b, const float*, int d) { return box_distance(a, b, d); }

KernelPair kernel_pair(Kernel data, Kernel dir) {
    const bool distances = (data == mindist_data_kernel && dir == mindist_dir_kernel) ||
                           (data == box_data_kernel && dir == box_dir_kernel);
    return KernelPair{data, dir, !distances};
}

float window_data_kernel(const float* a, const float* b, const float*, int d) {
    float tmin = 0.0f, tmax = 0.0f;
    meet_period(a, b, a + 2 * d, b + 2 * d, d, tmin, tmax);
    // Meeting now: valued by when it stops; otherwise by when it starts.
    return tmin != 0.0f ? tmin : tmax;
}

float window_dir_kernel(const float* a, const float* b, const float*, int d) {
    float tmin = 0.0f, tmax = 0.0f;
    meet_period(a, b, a + 2 * d, b + 2 * d, d, tmin, tmax);
    if (mbr_contains(b, a, d)) return edge_cross_time(a, b, a + 2 * d, b + 2 * d, d, tmin, tmax);
    return tmin;
}

float influence_data_kernel(const float* a, const float* b, const float* q, int d) {
    return overtake_time(a, b, q, d);
}

float influence_dir_kernel(const float* a, const float* b, const float* q, int d) {
    return face_overtake_time(a, b, q, d);
}

}  // namespace quillon
