// Cost of the search heap and the moving-window kernels in the shape a search uses
// them: one heap set up per query, a node's worth of inserts per removal.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "containers/heap.h"
#include "geometry/kernels.h"

namespace quillon {
namespace {

// The fixed seed gives each call the same sequence, so the best-first and depth-first queries,
// which both ask for 50 * 200 keys, insert identical keys and their times can be compared.
std::vector<float> random_keys(int n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> key(0.0f, 1000.0f);
    std::vector<float> keys(n);
    for (float& k : keys) k = key(rng);
    return keys;
}

// A best-first query: 50 inserts per removal, memory capacity from the argument.
void BM_BestFirstQuery(benchmark::State& state) {
    const int capacity = static_cast<int>(state.range(0));
    const std::vector<float> keys = random_keys(50 * 200);
    Heap heap;
    HeapEntry e, out;
    e.init(2);
    out.init(2);
    for (auto _ : state) {
        // An iteration pushes 10,000 entries and removes 200, and nothing drains the rest. This
        // restart inside the timed loop is what begins a new query on the reused heap.
        heap.start_best_first(2, capacity, kDefaultHeapThreshold, static_cast<int>(kDefaultPageEntries));
        // Runs through the keys exactly once, 200 nodes of 50. Raising either loop count without
        // enlarging random_keys would read past the end of the vector.
        std::size_t next = 0;
        for (int node = 0; node < 200; ++node) {
            for (int i = 0; i < 50; ++i) {
                e.key = keys[next++];
                e.child = node;
                heap.push_best_first(e);
            }
            heap.pop_best_first(out);
        }
        benchmark::DoNotOptimize(heap.disk->io);
    }
    // 51 is 50 pushes and one pop, so an iteration counts 10,200 heap operations.
    state.SetItemsProcessed(state.iterations() * 200 * 51);
}
// The 10,000 pushes of a query exceed the first two capacities and stay well below the third.
BENCHMARK(BM_BestFirstQuery)->Arg(100)->Arg(1000)->Arg(100000);

// Setting up an empty heap for a query must cost next to nothing.
void BM_BestFirstInit(benchmark::State& state) {
    Heap heap;
    for (auto _ : state) {
        heap.start_best_first(2, kDefaultHeapCapacity, kDefaultHeapThreshold, static_cast<int>(kDefaultPageEntries));
        benchmark::DoNotOptimize(heap.count());
    }
}
BENCHMARK(BM_BestFirstInit);

void BM_DepthFirstQuery(benchmark::State& state) {
    const std::vector<float> keys = random_keys(50 * 200);
    Heap heap;
    HeapEntry e, out;
    e.init(2);
    out.init(2);
    for (auto _ : state) {
        heap.start_depth_first(20000, 2);
        std::size_t next = 0;
        for (int node = 0; node < 200; ++node) {
            for (int i = 0; i < 50; ++i) {
                e.key = keys[next++];
                // Levels cycle through 0 to 3 from node to node, so the heap holds entries of four
                // levels at once.
                e.level = node % 4;
                heap.push_depth_first(e);
            }
            heap.pop_depth_first(out);
        }
        benchmark::DoNotOptimize(heap.count());
    }
    state.SetItemsProcessed(state.iterations() * 200 * 51);
}
BENCHMARK(BM_DepthFirstQuery);

void BM_WindowKernels(benchmark::State& state) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(0.0f, 100.0f);
    std::vector<float> entries(8 * 1000, 0.0f);
    for (int i = 0; i < 1000; ++i) {
        for (int j = 0; j < 2; ++j) {
            const float lo = coord(rng);
            // A record is 8 floats: low and high bound per dimension, then four values left at
            // zero. The boxes are 1 wide in each dimension.
            entries[8 * i + 2 * j] = lo;
            entries[8 * i + 2 * j + 1] = lo + 1.0f;
        }
    }
    const float query[] = {10, 20, 30, 40, 1, 1.5f, -0.5f, 0.5f};
    for (auto _ : state) {
        float sum = 0.0f;
        for (int i = 0; i < 1000; ++i) {
            sum += window_data_kernel(&entries[8 * i], query, nullptr, 2);
            sum += window_dir_kernel(&entries[8 * i], query, nullptr, 2);
        }
        benchmark::DoNotOptimize(sum);
    }
    // Two kernel calls for each of the 1000 entries.
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_WindowKernels);

}  // namespace
}  // namespace quillon
