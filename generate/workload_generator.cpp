#include "generate/workload_generator.h"

#include <cmath>
#include <cstdint>

// A fused multiply-add would round differently from a multiply then an add,
// and the output must not depend on whether the target has one. GCC does not
// contract in ISO mode (the build's -std=c++17); clang needs to be told.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace quillon {

namespace {

// Apart from the data sets' stream, so that a data set and a workload made with the
// same seed are not drawn from the same numbers.
constexpr std::uint64_t kWorkloadSalt = 0x776f726b6c6f6164ULL;

}  // namespace

WorkloadGenerator::WorkloadGenerator(const WorkloadOptions& options)
    : opt_(options),
      rng_(options.seed ^ kWorkloadSalt),
      sigma_(gen_sigma(options.sigma, options.space_max - options.space_min, 1.0 / 8.0)) {}

double WorkloadGenerator::position() {
    if (opt_.dist == GenDist::uniform) return rng_.uniform(opt_.space_min, opt_.space_max);
    double mid = opt_.space_min + (opt_.space_max - opt_.space_min) * 0.5;
    double offset = sigma_ * rng_.normal();
    return gen_clamp(mid + offset, opt_.space_min, opt_.space_max);
}

bool WorkloadGenerator::next(int& id, float* r) {
    if (produced_ >= opt_.count) return false;
    ++produced_;
    id = static_cast<int>(produced_);
    const int d = opt_.dim;
    const double v = opt_.speed;
    if (opt_.kind == WorkloadKind::point) {
        for (int i = 0; i < d; ++i) r[i] = gen_float(position());
        return true;
    }
    if (opt_.kind == WorkloadKind::moving_point) {
        for (int i = 0; i < d; ++i) r[2 * i] = r[2 * i + 1] = gen_float(position());
        for (int i = 0; i < d; ++i) r[2 * d + 2 * i] = r[2 * d + 2 * i + 1] = gen_float(rng_.uniform(-v, v));
        return true;
    }
    for (int i = 0; i < d; ++i) {
        double c = position();
        double half = rng_.uniform(0.0, opt_.extent) * 0.5;
        r[2 * i] = gen_float(gen_clamp(c - half, opt_.space_min, opt_.space_max));
        r[2 * i + 1] = gen_float(gen_clamp(c + half, opt_.space_min, opt_.space_max));
    }
    if (opt_.kind == WorkloadKind::window) return true;
    for (int i = 0; i < d; ++i) {
        // A drift shared by both edges plus a spread that only ever widens the
        // window, kept small so the windows mostly translate; |drift| + spread
        // stays within the speed.
        double drift = rng_.uniform(-v, v);
        double room = v - std::fabs(drift);
        double spread = room * 0.25 * rng_.uniform();
        r[2 * d + 2 * i] = gen_float(gen_clamp(drift - spread, -v, v));
        r[2 * d + 2 * i + 1] = gen_float(gen_clamp(drift + spread, -v, v));
    }
    return true;
}

}  // namespace quillon
