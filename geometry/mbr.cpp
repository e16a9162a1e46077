#include "geometry/mbr.h"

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

bool point_in_mbr(const float* point, const float* mbr, int d) {
    for (int i = 0; i < d; i++)
        if (!in_interval(point[i], mbr[2 * i], mbr[2 * i + 1])) return false;
    return true;
}

bool mbrs_intersect(int d, const float* r1, const float* r2) {
    for (int i = 0; i < d; i++) {
        if (r1[2 * i] > r2[2 * i + 1] || r1[2 * i + 1] < r2[2 * i]) return false;
    }
    return true;
}

std::unique_ptr<float[]> intersection_mbr(int d, const float* r1, const float* r2) {
    if (!mbrs_intersect(d, r1, r2)) return nullptr;
    std::unique_ptr<float[]> out(new float[2 * static_cast<size_t>(d)]);
    for (int i = 0; i < d; i++) {
        out[2 * i] = r1[2 * i] > r2[2 * i] ? r1[2 * i] : r2[2 * i];
        out[2 * i + 1] = r1[2 * i + 1] < r2[2 * i + 1] ? r1[2 * i + 1] : r2[2 * i + 1];
    }
    return out;
}

float overlap(int d, const float* r1, const float* r2) {
    float sum = 1.0f;
    for (int i = 0; i < d; i++) {
        float a0 = r1[2 * i], a1 = r1[2 * i + 1];
        float b0 = r2[2 * i], b1 = r2[2 * i + 1];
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

void enlarge(int d, float* out, const float* r1, const float* r2) {
    for (int i = 0; i < d; i++) {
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
    return 1;
}

}  // namespace quillon
