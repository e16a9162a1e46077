/*
 * Runs hand-set nearest-neighbour, window and influence searches and prints what they cost in page
 * faults. A driver that queries a tree makes a Cache, opens the tree read-only behind it, checks
 * the dimension and then searches. The cost is the difference between two page_faults() readings
 * around the search, so the reads made while opening the tree are left out. An influence search is
 * given the result array of an earlier nearest search, so the two must run in that order. The two
 * workload functions leave all of this to run_workload() and supply a per-record functor and a
 * limit.
 */
#include "experiments/drivers.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "containers/heap.h"
#include "experiments/workload_queries.h"
#include "experiments/workload_reader.h"
#include "geometry/kernels.h"
#include "rtree/atomic_build.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "rtree/window_query.h"
#include "storage/cache.h"
#include "text/build_progress.h"

namespace quillon {

namespace {

constexpr int kDriverBlockLength = 1024;
// The drivers only query their trees.
const TreeOptions kReadOnly = [] {
    // Starts from the default options and changes one flag; building it in a lambda lets the
    // shared object stay const.
    TreeOptions o;
    o.read_only = true;
    return o;
}();

// The moving point (5000, 5000) with velocity (sqrt(2)/2, sqrt(2)/2).
void moving_point(float* query) {
    // Both components are about 0.7071, which gives a speed of 1.
    const float v = static_cast<float>(std::sqrt(2.0) / 2.0);
    // Slots 0 to 3 are x x y y with low equal to high, so the window is a point; slots 4 to 7 are
    // the velocities of those same edges.
    for (int i = 0; i < 4; ++i) query[i] = 5000.0f;
    for (int i = 4; i < 8; ++i) query[i] = v;
}

// The fixed queries hold as many floats as their tree's dimension asks for; a tree of
// another dimension would have the searches read past them.
void require_dimension(const RTree& tree, const char* file_name, int dimension, const char* driver) {
    if (tree.dimension == dimension) return;
    error((std::string("tree file ") + file_name + " is " + std::to_string(tree.dimension) + "-d; " + driver +
           " needs a " + std::to_string(dimension) + "-d tree\n")
              .c_str(),
          true, ErrorKind::bad_argument);
}

void print_influence_result(long long cost, const Entry& influence) {
    std::printf("\tcost:%lld\n", cost);
    std::printf("\tresult: %d\n", influence.child);
    // An MBR stores low and high in turn, so indexes 0 and 2 are the lows of the first two
    // dimensions. The entry must have at least two.
    std::printf("\t%f, %f\n", influence.mbr[0], influence.mbr[2]);
}

}  // namespace

InfluenceQueries::InfluenceQueries(int d)
    : influence(make_result_entries(1, d)), results(make_result_entries(K, d)) {}

void InfluenceQueries::operator()(RTree& tree, const float* query) {
    // The search object is bound to the tree of the first call and kept for later records, so one
    // instance must not be used with two trees.
    if (search == nullptr) search.reset(new NearestSearch(tree));
    // This must come first: it fills results, which the influence search below is handed together
    // with the same K.
    search->knn_depth_first(query, K, results.get(), 10000, mindist_data_kernel, mindist_dir_kernel);
    search->influence_best_first(query, K, results.get(), influence.get(), kDefaultHeapCapacity, kDefaultHeapThreshold,
                                 kDefaultPageEntries, influence_data_kernel, influence_dir_kernel);
}

void RangeQueries::operator()(RTree& tree, const float* query) {
    // The callback does nothing, because the run measures only the page faults that the visit
    // causes.
    tree.visit_window(query, [](int, const float*) {});
}

void point_query_test() {
    Cache cache(0, kDriverBlockLength);
    RTree tree("./trees/clugau1m", &cache, kReadOnly);
    require_dimension(tree, "./trees/clugau1m", 2, "point_query_test");
    NearestSearch search(tree);
    // Low equals high in both dimensions, so this is a point, with no velocity part.
    float query[4] = {5000.0f, 5000.0f, 5000.0f, 5000.0f};
    std::unique_ptr<Entry[]> results = make_result_entries(1, 2);
    const std::int64_t start = cache.page_faults();
    search.knn_memory_bounded(query, 1, results.get(), 150, mindist_data_kernel, mindist_dir_kernel);
    std::printf("cost:%lld\n", static_cast<long long>(cache.page_faults() - start));
    tree.close();
}

void face_overtake_test() {
    const float member[8] = {2, 2, 0, 0, 0, 0, 0, 0};
    const float rect[8] = {1, 3, 1, 3, 0, 0, 0, 0};
    const float query[8] = {5000, 5000, 5000, 5000, 1, 1, 1, 1};
    // No tree or cache is involved: a point at (2, 0), a square from 1 to 3 and a query point that
    // moves by 1 in each dimension go straight to the kernel.
    std::printf("%f\n", face_overtake_time(member, rect, query, 2));
}

void window_test() {
    Cache cache(0, kDriverBlockLength);
    RTree tree("./trees/test", &cache, kReadOnly);
    require_dimension(tree, "./trees/test", 2, "window_test");
    NearestSearch search(tree);
    const float query[8] = {5000.0f, 5050.0f, 5050.0f, 5050.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    const int k = 20000;
    // The loop below prints all k slots, so the array must hold k entries however many the search
    // fills.
    std::unique_ptr<Entry[]> results = make_result_entries(k, 2);
    std::int64_t start = cache.page_faults();
    search.knn_depth_first(query, k, results.get(), 1000, window_data_kernel, window_dir_kernel);
    std::printf("\tcost:%lld\n", static_cast<long long>(cache.page_faults() - start));
    for (int i = 0; i < k; ++i) std::printf("\t%d: %d\n", i, results[i].child);
    // A fresh reading keeps the search above out of the second cost. The cache has 0 blocks, so
    // that search leaves nothing behind that would make this visit cheaper.
    start = cache.page_faults();
    tree.visit_window(query, [](int, const float*) {});
    std::printf("cost:%lld\n", static_cast<long long>(cache.page_faults() - start));
    tree.close();
}

void influence_test() {
    Cache cache(0, kDriverBlockLength);
    RTree tree("./trees/test", &cache, kReadOnly);
    require_dimension(tree, "./trees/test", 2, "influence_test");
    NearestSearch search(tree);
    float query[8];
    moving_point(query);
    std::unique_ptr<Entry[]> results = make_result_entries(1, 2);
    // All three influence searches below start from the one neighbour found here.
    search.knn_depth_first(query, 1, results.get(), 10000, mindist_data_kernel, mindist_dir_kernel);
    std::printf("%f, %f\n", results[0].mbr[0], results[0].mbr[2]);
    std::unique_ptr<Entry[]> influence = make_result_entries(1, 2);

    std::int64_t start = cache.page_faults();
    search.influence_best_first(query, 1, results.get(), influence.get(), 10000, 1e20f, 30.0f, influence_data_kernel,
                                influence_dir_kernel);
    // Printed before the next search, which is given the same influence slot.
    print_influence_result(cache.page_faults() - start, influence[0]);

    start = cache.page_faults();
    search.influence_depth_first(query, 1, results.get(), influence.get(), 10000, influence_data_kernel,
                                 influence_dir_kernel);
    print_influence_result(cache.page_faults() - start, influence[0]);

    start = cache.page_faults();
    search.influence_memory_bounded(query, 1, results.get(), influence.get(), 10000, influence_data_kernel,
                                    influence_dir_kernel);
    print_influence_result(cache.page_faults() - start, influence[0]);
    tree.close();
}

void build_uniform_tree() {
    // Default options are used instead of kReadOnly, because a build has to write the tree file.
    build_tree_file("../../ds/uniform.txt", "./trees/uniform", kDriverBlockLength, nullptr, 2, TreeOptions(),
                    print_build_progress)
        ->close();
}

void dim5_test() {
    Cache cache(0, kDriverBlockLength);
    RTree tree("./trees/dim5", &cache, kReadOnly);
    require_dimension(tree, "./trees/dim5", 5, "dim5_test");
    NearestSearch search(tree);
    // Low and high for each of 5 dimensions make 10 floats.
    float query[10];
    for (float& x : query) x = 5000.0f;
    const int k = 2000;
    std::unique_ptr<Entry[]> results = make_result_entries(k, 5);
    const std::int64_t start = cache.page_faults();
    // With k at 2000 this argument is 300; it shrinks as k grows, and k must stay below 2300 for
    // it to remain positive.
    search.knn_memory_bounded(query, k, results.get(), 2300 - k, mindist_data_kernel, mindist_dir_kernel);
    std::printf("cost:%lld\n", static_cast<long long>(cache.page_faults() - start));
    tree.close();
}

int influence_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    return run_workload<InfluenceQueries>(query_file_name, tree_file_name, cache_blocks, kInfluenceQueryLimit);
}

int range_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    // The limit is -1, which the run takes as no limit, so the whole query file is read.
    return run_workload<RangeQueries>(query_file_name, tree_file_name, cache_blocks, kRangeQueryLimit);
}

}  // namespace quillon
