// Quillon's side of the peer comparison (bench/compare_peers.sh): times the build of a
// stored tree by one insertion per record, window queries and best-first k-nearest
// searches, on records read into memory first.
//
//   quillon_runner build DATA N TREE CACHE
//       inserts the first N records of DATA into a new 2-d tree TREE (1024-byte blocks)
//       behind a CACHE-block page cache (0: none)
//   quillon_runner queries TREE CACHE SMALL LARGE POINTS MOVING
//       window queries from SMALL and LARGE (data-set files), k = 1 and k = 20 nearest
//       objects to the points of POINTS, k = 20 earliest changes for the moving windows
//       of MOVING; each figure opens the tree afresh behind its own CACHE-block cache,
//       so node reads are misses of that cache alone
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/compare/bench_records.h"
#include "geometry/kernels.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "rtree/window_query.h"
#include "storage/cache.h"
#include "search/nearest_search.h"

namespace {

using namespace quillon;

constexpr int kBlockLength = 1024;
constexpr int kDim = 2;
// The entry point's best-first settings: heap of 1000 entries, overflow threshold, 30 entries a page.
constexpr int kHeap = 1000;
constexpr float kThreshold = 1e20f;
constexpr float kPageEntries = 30.0f;

int run_build(const char* data, long n, const char* tree_path, int cache_blocks) {
    bench::Records records = bench::read_records(data, 2 * kDim, n);
    std::remove(tree_path);
    const double t0 = bench::now_seconds();
    {
        std::unique_ptr<Cache> cache(cache_blocks > 0 ? new Cache(cache_blocks, kBlockLength) : nullptr);
        RTree tree(tree_path, kBlockLength, cache.get(), kDim);
        for (int i = 0; i < records.count(); i++) {
            std::unique_ptr<Entry> e(new Entry(kDim, nullptr));
            e->child = records.ids[i];
            for (int k = 0; k < 2 * kDim; k++) e->mbr[k] = records.at(i)[k];
            tree.insert(std::move(e));
        }
    }
    const double t1 = bench::now_seconds();
    bench::result("build cache " + std::to_string(cache_blocks), t1 - t0, records.count(), -1, records.count());
    return 0;
}

struct Opened {
    std::unique_ptr<Cache> cache;
    std::unique_ptr<RTree> tree;
    // Opened as the query modes open a stored tree: read-only, so its blocks come from a map.
    Opened(const char* path, int cache_blocks)
        : cache(new Cache(cache_blocks, kBlockLength)), tree(new RTree(path, cache.get(), reader())) {}
    static TreeOptions reader() {
        TreeOptions o;
        o.read_only = true;
        return o;
    }
    ~Opened() {
        tree.reset();  // the tree flushes into the cache before the cache goes
        cache.reset();
    }
};

void time_windows(const char* tree_path, int cache_blocks, const char* file, const std::string& figure) {
    bench::Records windows = bench::read_records(file, 2 * kDim, 0);
    Opened o(tree_path, cache_blocks);
    long found = 0;
    const int faults = o.cache->page_faults;
    const double t0 = bench::now_seconds();
    for (int i = 0; i < windows.count(); i++) {
        o.tree->visit_window(windows.at(i), [&found](int, const float*) { found++; });
    }
    const double t1 = bench::now_seconds();
    bench::result(figure, t1 - t0, windows.count(), o.cache->page_faults - faults, static_cast<double>(found));
}

// Point records are degenerate rectangles (x x y y); the moving windows carry 8 numbers.
void time_knn(const char* tree_path, int cache_blocks, const char* file, int width, int k, bool moving,
              const std::string& figure) {
    bench::Records queries = bench::read_records(file, width, 0);
    Opened o(tree_path, cache_blocks);
    std::unique_ptr<Entry[]> results(new Entry[k]);
    for (int i = 0; i < k; i++) results[i].init(kDim, nullptr);
    float query[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    long filled = 0;
    NearestSearch search(*o.tree);
    const int faults = o.cache->page_faults;
    const double t0 = bench::now_seconds();
    for (int i = 0; i < queries.count(); i++) {
        for (int j = 0; j < width; j++) query[j] = queries.at(i)[j];
        filled += search.knn_best_first(query, k, results.get(), kHeap, kThreshold, kPageEntries,
                                        moving ? window_data_kernel : mindist_data_kernel,
                                        moving ? window_dir_kernel : mindist_dir_kernel);
    }
    const double t1 = bench::now_seconds();
    bench::result(figure, t1 - t0, queries.count(), o.cache->page_faults - faults, static_cast<double>(filled));
}

// Window queries from `threads` threads on one read-only tree file, each thread with a
// reader of its own (its own cache and search state, as Index::reader gives), all windows
// `rounds` times per thread; the figure is µs per query of the whole (wall time over all
// queries), so perfect scaling divides it by the thread count. The threads take the
// queries in chunks from one counter rather than a fixed share each: on a shared machine
// one slow core would otherwise set the wall time while the others idle, and the figure
// would measure the machine's busiest core rather than what the tree serves. A chunk is
// large enough that the counter is touched once in hundreds of microseconds.
int run_threads(const char* tree_path, int cache_blocks, const char* file, int threads, int rounds) {
    bench::Records windows = bench::read_records(file, 2 * kDim, 0);
    std::vector<std::unique_ptr<Opened>> readers;
    for (int t = 0; t < threads; t++) readers.emplace_back(new Opened(tree_path, cache_blocks));
    std::vector<long> found(static_cast<std::size_t>(threads), 0);
    const long queries = static_cast<long>(threads) * rounds * windows.count();
    constexpr long kChunk = 64;
    std::atomic<long> next{0};
    const double t0 = bench::now_seconds();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&, t] {
            long n = 0;
            RTree& tree = *readers[t]->tree;
            for (long first = next.fetch_add(kChunk); first < queries; first = next.fetch_add(kChunk)) {
                const long end = std::min(first + kChunk, queries);
                for (long q = first; q < end; q++)
                    tree.visit_window(windows.at(static_cast<int>(q % windows.count())),
                                      [&n](int, const float*) { n++; });
            }
            found[t] = n;
        });
    }
    for (std::thread& th : running) th.join();
    const double t1 = bench::now_seconds();
    long total = 0;
    for (long n : found) total += n;
    bench::result("threads " + std::to_string(threads), t1 - t0, queries, -1, static_cast<double>(total));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "build" && argc == 6) return run_build(argv[2], std::atol(argv[3]), argv[4], std::atoi(argv[5]));
    if (mode == "queries" && argc == 8) {
        const char* tree = argv[2];
        const int cache = std::atoi(argv[3]);
        const std::string c = " cache " + std::to_string(cache);
        time_windows(tree, cache, argv[4], "window small" + c);
        time_windows(tree, cache, argv[5], "window large" + c);
        time_knn(tree, cache, argv[6], 2 * kDim, 1, false, "knn k=1" + c);
        time_knn(tree, cache, argv[6], 2 * kDim, 20, false, "knn k=20" + c);
        time_knn(tree, cache, argv[7], 8, 20, true, "knn k=20 moving window" + c);
        return 0;
    }
    if (mode == "threads" && argc == 7)
        return run_threads(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    std::fprintf(stderr,
                 "usage: quillon_runner build DATA N TREE CACHE\n"
                 "       quillon_runner queries TREE CACHE SMALL LARGE POINTS MOVING\n"
                 "       quillon_runner threads TREE CACHE WINDOWS THREADS ROUNDS\n");
    return 2;
}
