/*
 * Answers a file of moving-window queries: run_workload() reads the records and calls
 * WindowQueries for each, which makes one best-first search.
 */
#include "experiments/window_workload.h"

#include "containers/heap.h"
#include "experiments/workload_queries.h"
#include "experiments/workload_reader.h"
#include "geometry/kernels.h"

namespace quillon {

namespace {

constexpr int kWindowNeighbours = 20;

}  // namespace

// Sized by the same constant that operator() passes to the search, so the two cannot drift apart.
WindowQueries::WindowQueries(int d) : results(make_result_entries(kWindowNeighbours, d)) {}

void WindowQueries::operator()(RTree& tree, const float* query) {
    if (search == nullptr) search.reset(new NearestSearch(tree));
    search->knn_best_first(query, kWindowNeighbours, results.get(), kDefaultHeapCapacity, kDefaultHeapThreshold,
                           kDefaultPageEntries, window_data_kernel, window_dir_kernel);
}

int window_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    return run_workload<WindowQueries>(query_file_name, tree_file_name, cache_blocks, kWindowQueryLimit);
}

}  // namespace quillon
