#include "generate/data_set_generator.h"

#include <cstdint>

// A fused multiply-add would round differently from a multiply then an add,
// and the output must not depend on whether the target has one. GCC does not
// contract in ISO mode (the build's -std=c++17); clang needs to be told.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace quillon {

namespace {

// Distinct seed streams, so that a data set and a workload made with the same
// seed are not drawn from the same numbers.
constexpr std::uint64_t kDataSetSalt = 0x6461746173657431ULL;

}  // namespace

DataSetGenerator::DataSetGenerator(const DataSetOptions& options)
    : opt_(options),
      rng_(options.seed ^ kDataSetSalt),
      sigma_(gen_sigma(options.sigma, options.space_max - options.space_min,
                           options.dist == GenDist::clustered ? 1.0 / 100.0 : 1.0 / 8.0)) {
    if (opt_.dist == GenDist::clustered) {
        centres_.resize(static_cast<std::size_t>(opt_.clusters) * opt_.dim);
        for (double& c : centres_) c = rng_.uniform(opt_.space_min, opt_.space_max);
    }
}

double DataSetGenerator::centre(int dim) {
    double c;
    switch (opt_.dist) {
    case GenDist::uniform:
        return rng_.uniform(opt_.space_min, opt_.space_max);
    case GenDist::gaussian: {
        double mid = opt_.space_min + (opt_.space_max - opt_.space_min) * 0.5;
        double offset = sigma_ * rng_.normal();
        c = mid + offset;
        break;
    }
    default: {
        double offset = sigma_ * rng_.normal();
        c = centres_[static_cast<std::size_t>(cluster_) * opt_.dim + dim] + offset;
        break;
    }
    }
    return gen_clamp(c, opt_.space_min, opt_.space_max);
}

bool DataSetGenerator::next(int& id, float* mbr) {
    if (produced_ >= opt_.count) return false;
    ++produced_;
    id = static_cast<int>(produced_);
    if (opt_.dist == GenDist::clustered) cluster_ = static_cast<int>(rng_.below(opt_.clusters));
    for (int i = 0; i < opt_.dim; ++i) {
        double c = centre(i);
        if (opt_.points) {
            mbr[2 * i] = mbr[2 * i + 1] = gen_float(c);
            continue;
        }
        double half = rng_.uniform(opt_.min_side, opt_.max_side) * 0.5;
        mbr[2 * i] = gen_float(gen_clamp(c - half, opt_.space_min, opt_.space_max));
        mbr[2 * i + 1] = gen_float(gen_clamp(c + half, opt_.space_min, opt_.space_max));
    }
    return true;
}

}  // namespace quillon
