/*
 * Decides whether generator options are usable and how many numbers a workload record holds. Each
 * check_options overload tests its own fields in turn, then hands the space bounds and sigma to
 * one shared check; the first failing test supplies the message. NaN is refused along with
 * infinity, so the ordering tests compare real numbers.
 */
#include "generate/options.h"

#include <cfloat>
#include <climits>
#include <cmath>

namespace quillon {

namespace {

// Coordinates are computed in double and rounded by gen_float, so a bound beyond FLT_MAX could
// become infinite.
bool finite_float_range(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

const char* check_space(double space_min, double space_max, double sigma) {
    if (!finite_float_range(space_min) || !finite_float_range(space_max))
        return "--space-min and --space-max must be finite floats";
    if (!(space_min < space_max)) return "--space-min must be below --space-max";
    if (!std::isfinite(space_max - space_min)) return "the space is too large";
    if (!std::isfinite(sigma)) return "--sigma must be finite";
    return nullptr;
}

}  // namespace

int record_values(WorkloadKind kind, int dim) {
    switch (kind) {
    case WorkloadKind::window:
        return 2 * dim;
    case WorkloadKind::point:
        return dim;
    // Both moving kinds hold 2*dim edges, then 2*dim velocities: 8 numbers for dim 2.
    default:
        return 4 * dim;
    }
}

const char* check_options(const DataSetOptions& o) {
    // Identifiers are ints that count up to this value.
    if (o.count < 0 || o.count > INT_MAX) return "--count must lie in 0 .. 2147483647";
    if (o.dim < 1 || o.dim > kMaxGeneratedDimension) return "--dim must lie in 1 .. 64";
    if (!std::isfinite(o.min_side) || !std::isfinite(o.max_side) || o.min_side < 0.0)
        return "--min-side and --max-side must be finite and not negative";
    if (o.min_side > o.max_side) return "--min-side must not exceed --max-side";
    if (o.clusters < 1 || o.clusters > kMaxClusters)
        return "--clusters must lie in 1 .. 100000";
    return check_space(o.space_min, o.space_max, o.sigma);
}

const char* check_options(const WorkloadOptions& o) {
    if (o.count < 0 || o.count > INT_MAX) return "--count must lie in 0 .. 2147483647";
    if (o.dim < 1 || o.dim > kMaxGeneratedDimension) return "--dim must lie in 1 .. 64";
    if (o.kind == WorkloadKind::moving_point && o.dim != 2)
        return "a moving-point workload is 2-d: the influence kernels are";
    if (!std::isfinite(o.extent) || o.extent < 0.0) return "--extent must be finite and not negative";
    if (!std::isfinite(o.speed) || o.speed < 0.0) return "--speed must be finite and not negative";
    // WorkloadGenerator::position() treats whatever is not uniform as gaussian, so clustered would
    // silently give gaussian placement.
    if (o.dist == GenDist::clustered) return "--dist must be uniform or gaussian for a workload";
    return check_space(o.space_min, o.space_max, o.sigma);
}

}  // namespace quillon
