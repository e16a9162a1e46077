// The per-record work of the three workload drivers, for run_workload_from(): each is
// constructed once per run with the tree's dimension (its result entries) and called
// once per query record, always with the run's one tree. The limits are the numbers of records a run reads at most.
#pragma once

#include <memory>

#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "search/nearest_search.h"

namespace quillon {

constexpr int kWindowQueryLimit = 5;
constexpr int kInfluenceQueryLimit = 50;
constexpr int kRangeQueryLimit = -1;  // no limit

// Best-first search for the 20 objects whose relation to the moving window changes first.
struct WindowQueries {
    explicit WindowQueries(int d);
    void operator()(RTree& tree, const float* query);
    std::unique_ptr<Entry[]> results;
    std::unique_ptr<NearestSearch> search;  // for the run's tree, made at the first query
};

// Depth-first 10 nearest to the moving point's start, then a best-first influence
// search against those 10. The kernels are 2-d. Requires: d == 2.
struct InfluenceQueries {
    static constexpr int K = 10;
    explicit InfluenceQueries(int d);
    void operator()(RTree& tree, const float* query);
    // Declared first so that it is released after the result array.
    std::unique_ptr<Entry[]> influence;
    std::unique_ptr<Entry[]> results;
    std::unique_ptr<NearestSearch> search;  // for the run's tree, made at the first query
};

// One window query; the window is the record's first 2*d numbers.
struct RangeQueries {
    explicit RangeQueries(int) {}
    void operator()(RTree& tree, const float* query);
};

}  // namespace quillon
