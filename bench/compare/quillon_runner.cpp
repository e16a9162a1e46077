// Quillon's side of the peer comparison (bench/compare_peers.sh): times the build of a
// stored tree by one insertion per record, window queries and best-first k-nearest
// searches, on records read into memory first. Everything goes through quillon::Index,
// as a user of the installed library would write it. A window query counts what it
// finds, as the peers' runners do; the "sorted ids" figures gather the ids of each window
// ascending through Index::range instead, the work a binding does for every window.
//
//   quillon_runner build DATA N TREE CACHE
//       inserts the first N records of DATA into a new 2-d tree TREE (1024-byte blocks)
//       behind a CACHE-block page cache (0: none)
//   quillon_runner queries TREE CACHE SMALL LARGE POINTS MOVING
//       window queries from SMALL and LARGE (data-set files), counted and then gathered
//       as sorted ids, k = 1 and k = 20 nearest
//       objects to the points of POINTS, k = 20 earliest changes for the moving windows
//       of MOVING; each figure opens the tree afresh behind its own CACHE-block cache,
//       so node reads are misses of that cache alone
//   quillon_runner threads TREE CACHE WINDOWS THREADS ROUNDS
//       the windows of WINDOWS from THREADS threads on one read-only tree, ROUNDS times each
//   quillon_runner warm TREE CACHE WINDOWS ROUNDS
//       the windows of WINDOWS on one tree opened once, counted and gathered as sorted
//       ids: one pass of each to warm up, then ROUNDS of each taking turns, the best
//       kept (as bench/python_threads.py times the Python module's windows)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <quillon/quillon.h>

#include "bench/compare/bench_records.h"

namespace {

constexpr int kBlockLength = 1024;
constexpr int kDim = 2;

int run_build(const char* data, long n, const char* tree_path, int cache_blocks) {
    bench::Records records = bench::read_records(data, 2 * kDim, n);
    std::remove(tree_path);
    quillon::Options options;
    options.block_length = kBlockLength;
    options.cache_blocks = cache_blocks;
    const double t0 = bench::now_seconds();
    {
        std::unique_ptr<quillon::Index> index = quillon::Index::create(tree_path, kDim, options);
        for (int i = 0; i < records.count(); i++) index->insert(records.ids[i], quillon::Box(records.at(i), 2 * kDim));
        index->close();
    }
    const double t1 = bench::now_seconds();
    bench::result("build cache " + std::to_string(cache_blocks), t1 - t0, records.count(), -1, records.count());
    return 0;
}

// Opened as the query modes open a stored tree: read-only, so its blocks come from a map.
std::unique_ptr<quillon::Index> open_reader(const char* path, int cache_blocks) {
    quillon::Options options;
    options.read_only = true;
    options.cache_blocks = cache_blocks;
    return quillon::Index::open(path, options);
}

void time_windows(const char* tree_path, int cache_blocks, const char* file, const std::string& figure) {
    bench::Records windows = bench::read_records(file, 2 * kDim, 0);
    std::unique_ptr<quillon::Index> index = open_reader(tree_path, cache_blocks);
    long found = 0;
    const long long io = index->io();
    const double t0 = bench::now_seconds();
    for (int i = 0; i < windows.count(); i++) found += index->window_count(quillon::Box(windows.at(i), 2 * kDim));
    const double t1 = bench::now_seconds();
    bench::result(figure, t1 - t0, windows.count(), static_cast<double>(index->io() - io), static_cast<double>(found));
}

// The same windows with their ids gathered ascending into one vector, reused from
// window to window as the Python module reuses a thread's buffer.
void time_window_ids(const char* tree_path, int cache_blocks, const char* file, const std::string& figure) {
    bench::Records windows = bench::read_records(file, 2 * kDim, 0);
    std::unique_ptr<quillon::Index> index = open_reader(tree_path, cache_blocks);
    std::vector<int> ids;
    long found = 0;
    const long long io = index->io();
    const double t0 = bench::now_seconds();
    for (int i = 0; i < windows.count(); i++) {
        ids.clear();
        index->range(windows.at(i), ids);
        found += static_cast<long>(ids.size());
    }
    const double t1 = bench::now_seconds();
    bench::result(figure, t1 - t0, windows.count(), static_cast<double>(index->io() - io), static_cast<double>(found));
}

// Both window figures on one reader, after a pass of each: the tree's blocks mapped and
// the buffers grown, as in a process that has queried for a while.
int run_warm(const char* tree_path, int cache_blocks, const char* file, int rounds) {
    bench::Records windows = bench::read_records(file, 2 * kDim, 0);
    std::unique_ptr<quillon::Index> index = open_reader(tree_path, cache_blocks);
    std::vector<int> ids;
    long found[2] = {0, 0};
    double best[2] = {0, 0};
    for (int round = 0; round <= rounds; round++) {
        for (int figure = 0; figure < 2; figure++) {
            long n = 0;
            const double t0 = bench::now_seconds();
            for (int i = 0; i < windows.count(); i++) {
                if (figure == 0) {
                    n += index->window_count(quillon::Box(windows.at(i), 2 * kDim));
                } else {
                    ids.clear();
                    index->range(windows.at(i), ids);
                    n += static_cast<long>(ids.size());
                }
            }
            const double seconds = bench::now_seconds() - t0;
            found[figure] = n;
            if (round == 1 || (round > 1 && seconds < best[figure])) best[figure] = seconds;
        }
    }
    const std::string c = " cache " + std::to_string(cache_blocks);
    bench::result("warm window count" + c, best[0], windows.count(), -1, static_cast<double>(found[0]));
    bench::result("warm window sorted ids" + c, best[1], windows.count(), -1, static_cast<double>(found[1]));
    return 0;
}

// Point records are degenerate rectangles (x x y y), which with zero velocities are the
// point kernels' query records; the moving windows carry their 4 velocities as well.
// The raw form of the search fills buffers kept from query to query, so the loop
// allocates nothing.
void time_knn(const char* tree_path, int cache_blocks, const char* file, int width, int k, bool moving,
              const std::string& figure) {
    bench::Records queries = bench::read_records(file, width, 0);
    std::unique_ptr<quillon::Index> index = open_reader(tree_path, cache_blocks);
    quillon::SearchOptions search;  // best-first with the default heap: 1000 entries, 30 a page
    search.kernels = moving ? quillon::KernelFamily::window : quillon::KernelFamily::point;
    std::vector<int> ids(static_cast<std::size_t>(k));
    std::vector<float> values(static_cast<std::size_t>(k));
    float query[4 * kDim] = {0, 0, 0, 0, 0, 0, 0, 0};
    long filled = 0;
    const long long io = index->io();
    const double t0 = bench::now_seconds();
    for (int i = 0; i < queries.count(); i++) {
        std::copy(queries.at(i), queries.at(i) + width, query);
        int query_io = 0;
        filled += index->nearest(query, k, search, ids.data(), values.data(), nullptr, query_io);
    }
    const double t1 = bench::now_seconds();
    bench::result(figure, t1 - t0, queries.count(), static_cast<double>(index->io() - io),
                  static_cast<double>(filled));
}

// Window queries from `threads` threads on one read-only tree file, each thread with a
// reader of its own (its own cache and search state, from Index::reader), all windows
// `rounds` times per thread; the figure is µs per query of the whole (wall time over all
// queries), so perfect scaling divides it by the thread count. The threads take the
// queries in chunks from one counter rather than a fixed share each: on a shared machine
// one slow core would otherwise set the wall time while the others idle, and the figure
// would measure the machine's busiest core rather than what the tree serves. A chunk is
// large enough that the counter is touched once in hundreds of microseconds.
int run_threads(const char* tree_path, int cache_blocks, const char* file, int threads, int rounds) {
    bench::Records windows = bench::read_records(file, 2 * kDim, 0);
    std::vector<std::unique_ptr<quillon::Index>> readers;
    readers.push_back(open_reader(tree_path, cache_blocks));
    for (int t = 1; t < threads; t++) readers.push_back(readers.front()->reader());
    std::vector<long> found(static_cast<std::size_t>(threads), 0);
    const long queries = static_cast<long>(threads) * rounds * windows.count();
    constexpr long kChunk = 64;
    std::atomic<long> next{0};
    const double t0 = bench::now_seconds();
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([&, t] {
            long n = 0;
            quillon::Index& index = *readers[t];
            for (long first = next.fetch_add(kChunk); first < queries; first = next.fetch_add(kChunk)) {
                const long end = std::min(first + kChunk, queries);
                for (long q = first; q < end; q++)
                    n += index.window_count(quillon::Box(windows.at(static_cast<int>(q % windows.count())), 2 * kDim));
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

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "build" && argc == 6) return run_build(argv[2], std::atol(argv[3]), argv[4], std::atoi(argv[5]));
    if (mode == "queries" && argc == 8) {
        const char* tree = argv[2];
        const int cache = std::atoi(argv[3]);
        const std::string c = " cache " + std::to_string(cache);
        time_windows(tree, cache, argv[4], "window small" + c);
        time_windows(tree, cache, argv[5], "window large" + c);
        time_window_ids(tree, cache, argv[4], "window small sorted ids" + c);
        time_window_ids(tree, cache, argv[5], "window large sorted ids" + c);
        time_knn(tree, cache, argv[6], 2 * kDim, 1, false, "knn k=1" + c);
        time_knn(tree, cache, argv[6], 2 * kDim, 20, false, "knn k=20" + c);
        time_knn(tree, cache, argv[7], 4 * kDim, 20, true, "knn k=20 moving window" + c);
        return 0;
    }
    if (mode == "threads" && argc == 7)
        return run_threads(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    if (mode == "warm" && argc == 6 && std::atoi(argv[5]) > 0)
        return run_warm(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    std::fprintf(stderr,
                 "usage: quillon_runner build DATA N TREE CACHE\n"
                 "       quillon_runner queries TREE CACHE SMALL LARGE POINTS MOVING\n"
                 "       quillon_runner threads TREE CACHE WINDOWS THREADS ROUNDS\n"
                 "       quillon_runner warm TREE CACHE WINDOWS ROUNDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const quillon::Error& e) {
        std::fprintf(stderr, "quillon_runner: %s", e.what());
        return 1;
    }
}
