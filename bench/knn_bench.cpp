// Best-first k-nearest search over a tree of 1,000,000 uniformly distributed 2-d
// rectangles (block length 1024) behind a 250-block cache: point queries for k = 1 and
// k = 20, and moving-window queries for k = 20, with the heap settings of the entry
// point's workload (capacity 1000, threshold 1e20, 30 entries per overflow page).
// Reports queries per second and the average I/O (page-fault growth) per query.
//
// The tree is built once into /tmp/quillon_knn_bench_1m.tree and reused by later runs
// while that file holds the expected number of objects.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "containers/heap.h"
#include "geometry/kernels.h"
#include "rtree/rtree.h"
#include "storage/cache.h"
#include "search/nearest_search.h"

namespace {

using quillon::Cache;
using quillon::Entry;
using quillon::Kernel;
using quillon::RTree;

constexpr const char* kTreePath = "/tmp/quillon_knn_bench_1m.tree";
constexpr int kObjects = 1000000;
constexpr int kBlockLength = 1024;
constexpr int kCacheBlocks = 250;
constexpr float kWorld = 10000.0f;
constexpr int kQueries = 4096;

bool stored_tree_usable() {
    std::FILE* f = std::fopen(kTreePath, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    Cache cache(kCacheBlocks, kBlockLength);
    RTree tree(kTreePath, &cache);
    return tree.dimension == 2 && tree.data_count == kObjects;
}

void insert_objects(RTree& tree) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(0.0f, kWorld), side(0.0f, 10.0f);
    for (int i = 0; i < kObjects; ++i) {
        auto e = std::make_unique<Entry>(2, nullptr);
        e->child = i + 1;
        const float x = pos(rng), y = pos(rng);
        e->mbr[0] = x;
        e->mbr[1] = x + side(rng);
        e->mbr[2] = y;
        e->mbr[3] = y + side(rng);
        tree.insert(std::move(e));
    }
}

// Built under a temporary name and renamed when complete, so an interrupted build is
// never mistaken for a stored tree.
void build_tree() {
    const std::string part = std::string(kTreePath) + ".part";
    std::remove(kTreePath);
    std::remove(part.c_str());
    std::fprintf(stderr, "building %d objects into %s ...\n", kObjects, kTreePath);
    {
        Cache cache(kCacheBlocks, kBlockLength);
        RTree tree(part.c_str(), kBlockLength, &cache, 2);
        insert_objects(tree);
    }
    if (std::rename(part.c_str(), kTreePath) != 0) {
        std::perror("knn_bench: rename");
        std::exit(1);
    }
}


// The opened tree and its cache, shared by every benchmark of the run.
struct Fixture {
    std::unique_ptr<Cache> cache;
    std::unique_ptr<RTree> tree;
    std::vector<float> point_queries;   // kQueries records of 8 floats
    std::vector<float> window_queries;  // kQueries records of 8 floats

    Fixture() {
        if (!stored_tree_usable()) build_tree();
        cache = std::make_unique<Cache>(kCacheBlocks, kBlockLength);
        tree = std::make_unique<RTree>(kTreePath, cache.get());
        std::mt19937 rng(99);
        std::uniform_real_distribution<float> pos(0.0f, kWorld), vel(-20.0f, 20.0f), size(20.0f, 200.0f);
        for (int i = 0; i < kQueries; ++i) {
            const float x = pos(rng), y = pos(rng);
            const float point[8] = {x, x, y, y, 0, 0, 0, 0};
            point_queries.insert(point_queries.end(), point, point + 8);
            // A window that translates (half of them) or grows while it moves.
            const float w = size(rng), vx = vel(rng), vy = vel(rng);
            const float grow = (i % 2 == 0) ? 0.0f : 2.0f;
            const float window[8] = {x, x + w, y, y + w, vx - grow, vx + grow, vy - grow, vy + grow};
            window_queries.insert(window_queries.end(), window, window + 8);
        }
    }
    ~Fixture() {
        tree.reset();  // the tree flushes into the cache before the cache goes
        cache.reset();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run_knn(benchmark::State& state, const std::vector<float>& queries, Kernel data_kernel, Kernel dir_kernel) {
    Fixture& f = fixture();
    const int k = static_cast<int>(state.range(0));
    std::unique_ptr<Entry[]> results(new Entry[k]);
    for (int i = 0; i < k; ++i) results[i].init(2, nullptr);
    const std::int64_t start = f.cache->page_faults();
    long long filled = 0;
    int q = 0;
    quillon::NearestSearch search(*f.tree);
    for (auto _ : state) {
        filled += search.knn_best_first(&queries[8 * static_cast<size_t>(q)], k, results.get(),
                                        quillon::kDefaultHeapCapacity, quillon::kDefaultHeapThreshold,
                                        quillon::kDefaultPageEntries, data_kernel, dir_kernel);
        benchmark::DoNotOptimize(results[0].child);
        q = (q + 1) % kQueries;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["queries_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["io_per_query"] = static_cast<double>(f.cache->page_faults() - start) / n;
    state.counters["filled_per_query"] = static_cast<double>(filled) / n;
}

void BM_BfKnnPoint(benchmark::State& state) {
    run_knn(state, fixture().point_queries, quillon::mindist_data_kernel, quillon::mindist_dir_kernel);
}
BENCHMARK(BM_BfKnnPoint)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_BfKnnMovingWindow(benchmark::State& state) {
    run_knn(state, fixture().window_queries, quillon::window_data_kernel, quillon::window_dir_kernel);
}
BENCHMARK(BM_BfKnnMovingWindow)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
