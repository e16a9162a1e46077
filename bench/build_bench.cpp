// Building a tree of 1,000,000 uniformly distributed 2-d rectangles by insertion,
// without a cache and behind a 250-block cache (block length 1024).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtree/rtree.h"
#include "rtree/tree_check.h"

namespace {

using namespace quillon;

// The first call fixes the set: later calls return the same vector whatever n they pass, so the
// runs registered below must share one n. An object is four floats: low x, high x, low y, high y.
const std::vector<float>& objects(int n) {
    static std::vector<float> coords;
    if (coords.empty()) {
        // The fixed seed gives the cached and the uncached build the same rectangles, also in
        // separate runs.
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> pos(0.0f, 10000.0f), side(0.0f, 10.0f);
        coords.resize(4 * static_cast<size_t>(n));
        for (int i = 0; i < n; i++) {
            float x = pos(rng), y = pos(rng);
            coords[4 * i] = x;
            coords[4 * i + 1] = x + side(rng);
            coords[4 * i + 2] = y;
            coords[4 * i + 3] = y + side(rng);
        }
    }
    return coords;
}

void BM_Build(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int cache_blocks = static_cast<int>(state.range(1));
    // Made before the timed loop, so drawing the rectangles does not count in the figure.
    const std::vector<float>& coords = objects(n);
    std::string path = "/tmp/quillon_build_bench_" + std::to_string(cache_blocks) + ".tree";
    for (auto _ : state) {
        std::remove(path.c_str());
        std::unique_ptr<Cache> cache(cache_blocks > 0 ? new Cache(cache_blocks, 1024) : nullptr);
        std::unique_ptr<RTree> tree(new RTree(path.c_str(), 1024, cache.get(), 2));
        for (int i = 0; i < n; i++) {
            std::unique_ptr<Entry> e(new Entry(2, nullptr));
            e->child = i + 1;
            for (int k = 0; k < 4; k++) e->mbr[k] = coords[4 * static_cast<size_t>(i) + k];
            tree->insert(std::move(e));
        }
        // Checking, closing and deleting stay off the clock. The tree goes before the cache, whose
        // raw pointer it was given.
        state.PauseTiming();
        TreeReport report = check_tree(*tree);
        state.counters["height"] = report.height;
        state.counters["data_nodes"] = static_cast<double>(tree->data_node_count);
        state.counters["internal_nodes"] = static_cast<double>(tree->internal_node_count);
        state.counters["problems"] = static_cast<double>(report.problems.size());
        tree.reset();
        cache.reset();
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    // Holds the inserts of one iteration, which is the total because Iterations(1) is set below;
    // 1,000,000 in 20 s would show as 50,000.
    state.counters["inserts_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Build)->Args({1000000, 0})->Args({1000000, 250})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
