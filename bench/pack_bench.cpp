// Packing against insertion and against a peer's bulk load: a tree of the 1,000,000
// uniform 2-d rectangles of `quillon generate data --dist uniform --count 1000000`
// (seed 1), block length 1024, behind the 250-block cache the program builds with.
//   BM_PackBuild/0, /1   RTree::pack in STR and Hilbert order (objects in memory)
//   BM_InsertBuild       one insertion per object, the building constructor's way
//   BM_BoostPack         Boost.Geometry's packing rtree constructor (rstar<48>, the
//                        node size of a 1024-byte block), when Boost is installed
// bench/pack_compare.sh runs it and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "generate/generate.h"
#include "rtree/rtree.h"
#include "rtree/tree_check.h"

#ifdef QUILLON_HAVE_BOOST
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#endif

namespace {

using namespace quillon;

constexpr int kObjects = 1000000;
constexpr int kBlockLength = 1024;
constexpr int kCacheBlocks = 250;

struct DataSet {
    std::vector<float> mbrs;
    std::vector<int> ids;
};

const DataSet& uniform_set() {
    static DataSet set;
    if (set.ids.empty()) {
        DataSetOptions options;
        options.dist = GenDist::uniform;
        options.count = kObjects;
        options.seed = 1;
        DataSetGenerator gen(options);
        int id = 0;
        float mbr[4];
        while (gen.next(id, mbr)) {
            set.mbrs.insert(set.mbrs.end(), mbr, mbr + 4);
            set.ids.push_back(id);
        }
    }
    return set;
}

std::string tree_path(const char* name) { return std::string("/tmp/quillon_pack_bench_") + name + ".tree"; }

void report(benchmark::State& state, RTree& tree) {
    TreeReport r = check_tree(tree);
    state.counters["height"] = r.height;
    state.counters["data_nodes"] = static_cast<double>(tree.data_node_count);
    state.counters["internal_nodes"] = static_cast<double>(tree.internal_node_count);
    state.counters["problems"] = static_cast<double>(r.problems.size());
}

void BM_PackBuild(benchmark::State& state) {
    const PackMethod method = state.range(0) == 0 ? PackMethod::str : PackMethod::hilbert;
    const DataSet& set = uniform_set();
    const std::string path = tree_path(method == PackMethod::str ? "str" : "hilbert");
    for (auto _ : state) {
        std::remove(path.c_str());
        std::unique_ptr<Cache> cache(new Cache(kCacheBlocks, kBlockLength));
        std::unique_ptr<RTree> tree(new RTree(path.c_str(), kBlockLength, cache.get(), 2));
        tree->pack(set.mbrs.data(), set.ids.data(), kObjects, method);
        state.PauseTiming();
        report(state, *tree);
        state.ResumeTiming();
        tree.reset();  // the header and the cached blocks reach the file: part of the build
        cache.reset();
    }
    std::remove(path.c_str());
    state.SetLabel(method == PackMethod::str ? "str" : "hilbert");
}

void BM_InsertBuild(benchmark::State& state) {
    const DataSet& set = uniform_set();
    const std::string path = tree_path("insert");
    for (auto _ : state) {
        std::remove(path.c_str());
        std::unique_ptr<Cache> cache(new Cache(kCacheBlocks, kBlockLength));
        std::unique_ptr<RTree> tree(new RTree(path.c_str(), kBlockLength, cache.get(), 2));
        for (int i = 0; i < kObjects; i++) {
            std::unique_ptr<Entry> e(new Entry(2, nullptr));
            e->child = set.ids[i];
            for (int k = 0; k < 4; k++) e->mbr[k] = set.mbrs[4 * static_cast<size_t>(i) + k];
            tree->insert(std::move(e));
        }
        state.PauseTiming();
        report(state, *tree);
        state.ResumeTiming();
        tree.reset();
        cache.reset();
    }
    std::remove(path.c_str());
}

BENCHMARK(BM_PackBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InsertBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef QUILLON_HAVE_BOOST
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BoostPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using BoostBox = bg::model::box<BoostPoint>;
using BoostValue = std::pair<BoostBox, int>;

void BM_BoostPack(benchmark::State& state) {
    const DataSet& set = uniform_set();
    std::vector<BoostValue> values;
    values.reserve(kObjects);
    for (int i = 0; i < kObjects; i++) {
        const float* m = set.mbrs.data() + 4 * static_cast<size_t>(i);
        values.emplace_back(BoostBox(BoostPoint(m[0], m[2]), BoostPoint(m[1], m[3])), set.ids[i]);
    }
    for (auto _ : state) {
        bgi::rtree<BoostValue, bgi::rstar<48>> tree(values.begin(), values.end());
        benchmark::DoNotOptimize(tree.size());
    }
}
BENCHMARK(BM_BoostPack)->Unit(benchmark::kMillisecond)->Iterations(5);
#endif

}  // namespace
