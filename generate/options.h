// What the generators are asked for: the options of a data set and of a query
// workload, with the checks that make them usable.
//
// A data set is a text file of records "id low0 high0 ... low(d-1) high(d-1)", the
// input of a build. A workload file holds query records of one kind:
//   window          "id low0 high0 ... low(d-1) high(d-1)"   (range, range_workload)
//   point           "id x0 ... x(d-1)"                        (knn)
//   moving-window   "id" then the window and the velocities of its edges, 4*d numbers
//                                                             (window_workload)
//   moving-point    "id x x y y vx vx vy vy" for d = 2        (influence_workload)
// Identifiers run from 1 to N (0 is what an unfilled result slot shows).
#pragma once

#include <cstdint>

namespace quillon {

enum class GenDist { uniform, gaussian, clustered };
enum class WorkloadKind { moving_window, moving_point, window, point };

// Largest dimension and cluster count accepted; beyond them a record or the
// centre table would not fit any sensible tree or memory budget.
constexpr int kMaxGeneratedDimension = 64;
constexpr int kMaxClusters = 100000;

struct DataSetOptions {
    GenDist dist = GenDist::uniform;
    long long count = 0;            // records, 0 .. INT32_MAX
    int dim = 2;                    // 1 .. kMaxGeneratedDimension
    std::uint64_t seed = 1;
    bool points = false;            // low = high in every dimension
    double min_side = 1.0;          // rectangle side lengths, uniform in [min_side, max_side]
    double max_side = 10.0;
    int clusters = 10;              // cluster centres for GenDist::clustered
    double sigma = -1.0;            // negative: 1/8 of the extent (gaussian), 1/100 (clustered)
    double space_min = 0.0;         // every coordinate is clamped to [space_min, space_max]
    double space_max = 10000.0;
};

struct WorkloadOptions {
    WorkloadKind kind = WorkloadKind::moving_window;
    long long count = 0;            // records, 0 .. INT32_MAX
    int dim = 2;                    // 1 .. kMaxGeneratedDimension
    std::uint64_t seed = 1;
    double extent = 100.0;          // window sides uniform in [0, extent]
    double speed = 1.0;             // velocities lie in [-speed, speed]
    GenDist dist = GenDist::uniform;  // placement: uniform or gaussian
    double sigma = -1.0;            // negative: 1/8 of the extent of the space
    double space_min = 0.0;
    double space_max = 10000.0;
};

// Numbers after the identifier in one record of the kind.
int record_values(WorkloadKind kind, int dim);

// Null when the options are usable, else a message naming the bad one.
const char* check_options(const DataSetOptions& options);
const char* check_options(const WorkloadOptions& options);

}  // namespace quillon
