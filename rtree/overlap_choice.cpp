#include "rtree/overlap_choice.h"

#include <cstdint>

#include "common/infinity.h"

namespace quillon {

namespace {

// Four float lanes in the compilers' portable vector form (SSE on x86-64, NEON on
// aarch64): every operation is the IEEE single-precision one of each lane, so the
// results are the scalar ones on every host.
typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));
constexpr int kLanes = 4;

inline Lanes select(LaneMask m, Lanes a, Lanes b) {
    return reinterpret_cast<Lanes>((m & reinterpret_cast<LaneMask>(a)) | (~m & reinterpret_cast<LaneMask>(b)));
}
// a < b ? a : b and a > b ? a : b, as enlarge and the scalar code write them.
inline Lanes lane_min(Lanes a, Lanes b) { return select(a < b, a, b); }
inline Lanes lane_max(Lanes a, Lanes b) { return select(a > b, a, b); }
inline Lanes broadcast(float v) { return Lanes{v, v, v, v}; }

}  // namespace

int choose_least_overlap_2d(const EntryArray& entries, int n, const float* x, const float* bounds) {
    const float* lows0 = bounds;
    const float* highs0 = bounds + n;
    const float* lows1 = bounds + 2 * n;
    const float* highs1 = bounds + 3 * n;
    float min_ov = kAboveAll, min_enl = kAboveAll, min_area = kAboveAll;
    int chosen = 0;
    for (int i0 = 0; i0 < n; i0 += kLanes) {
        Lanes e0, e1, e2, e3;
        LaneMask slot;
        for (int l = 0; l < kLanes; l++) {
            // Lanes past the last entry repeat it; their results are never looked at.
            const float* m = entries[i0 + l < n ? i0 + l : n - 1].mbr;
            e0[l] = m[0];
            e1[l] = m[1];
            e2[l] = m[2];
            e3[l] = m[3];
            slot[l] = i0 + l;
        }
        // enlarge(2, u, x, e), area(2, e) and the enlargement, lane by lane.
        const Lanes u0 = lane_min(broadcast(x[0]), e0), u1 = lane_max(broadcast(x[1]), e1);
        const Lanes u2 = lane_min(broadcast(x[2]), e2), u3 = lane_max(broadcast(x[3]), e3);
        const Lanes one = broadcast(1.0f), zero = broadcast(0.0f);
        const Lanes area_i = one * (e1 - e0) * (e3 - e2);
        const Lanes enl = one * (u1 - u0) * (u3 - u2) - area_i;
        Lanes with = zero, without = zero;
        for (int j = 0; j < n; j++) {
            const Lanes jl0 = broadcast(lows0[j]), jh0 = broadcast(highs0[j]);
            const Lanes jl1 = broadcast(lows1[j]), jh1 = broadcast(highs1[j]);
            const LaneMask other = slot != LaneMask{j, j, j, j};
            // mbrs_intersect's test: meeting unless a low lies above the other's high.
            const LaneMask meets_u = ~(u0 > jh0) & ~(u1 < jl0) & ~(u2 > jh1) & ~(u3 < jl1) & other;
            const Lanes ov_u = one * (lane_min(u1, jh0) - lane_max(u0, jl0)) * (lane_min(u3, jh1) - lane_max(u2, jl1));
            with += select(meets_u, ov_u, zero);
            const LaneMask meets_e = ~(e0 > jh0) & ~(e1 < jl0) & ~(e2 > jh1) & ~(e3 < jl1) & other;
            const Lanes ov_e = one * (lane_min(e1, jh0) - lane_max(e0, jl0)) * (lane_min(e3, jh1) - lane_max(e2, jl1));
            without += select(meets_e, ov_e, zero);
        }
        for (int l = 0; l < kLanes && i0 + l < n; l++) {
            const float ov = with[l] - without[l];
            if (ov < min_ov || (ov == min_ov && (enl[l] < min_enl || (enl[l] == min_enl && area_i[l] < min_area)))) {
                min_ov = ov;
                min_enl = enl[l];
                min_area = area_i[l];
                chosen = i0 + l;
            }
        }
    }
    return chosen;
}

}  // namespace quillon
