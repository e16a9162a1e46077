// Query workload files and the run that every workload driver shares.
//
// A workload file is text: records of an identifier ("%d", read and ignored) and
// eight numbers (" %f" each), followed by the directive "\n", which swallows any
// white space. The eight numbers are a two-dimensional moving query record:
// low0 high0 low1 high1, then the velocities of those edges in the same order.
//
// run_workload() owns the cache, the tree, the query file and the per-run query
// state for one run. It promises: no query is ever run with values that were not
// read; the summary line is printed over the queries that ran (count 0 prints an
// average of 0, never nan); everything is released in the order results, tree,
// cache; a query file that cannot be opened or a malformed record is reported on
// stderr and makes the run return the exit status 1 after that release.
// Not thread-safe.
#pragma once

#include <cstdio>
#include <memory>

#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "storage/cache.h"

namespace quillon {

constexpr int WORKLOAD_BLOCK_LENGTH = 1024;
constexpr int WORKLOAD_DIMENSION = 2;
constexpr int WORKLOAD_RECORD_FLOATS = 4 * WORKLOAD_DIMENSION;

enum class RecordRead { record, end, malformed };

// Reads the next record into query[0 .. 7]. `end` when only white space was left;
// `malformed` when a record started but did not convert completely (the buffer then
// holds whatever the conversions left in it and must not be searched).
RecordRead read_workload_record(std::FILE* file, float* query);

// Opens the query file for reading; on failure says so on stderr and returns null.
std::FILE* open_query_file(const char* query_file_name);
// record_number counts records from 1.
void report_malformed_record(int record_number, const char* query_file_name);
// "%d queries, average cost:%f\n"; the average of no query is 0.
void print_workload_summary(int queries, int cost);

// k result entries for dimension d with no owning tree. Their MBRs start at 0 so
// that a slot no search filled prints as zeros rather than stale memory.
std::unique_ptr<Entry[]> make_result_entries(int k, int d);

// Exit status of a run whose query file failed.
constexpr int WORKLOAD_FAILED = 1;

// The common frame of the workload drivers. Queries is default-constructed once the
// start cost is taken (it creates its result entries) and called as
// queries(tree, query) for each record; query_limit < 0 means no limit.
// Returns the exit status: 0, or WORKLOAD_FAILED.
template <class Queries>
int run_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks, int query_limit) {
    std::unique_ptr<Cache> cache(new Cache(cache_blocks, WORKLOAD_BLOCK_LENGTH));
    std::unique_ptr<RTree> tree(new RTree(tree_file_name, cache.get()));
    std::FILE* query_file = open_query_file(query_file_name);
    if (query_file == nullptr) {
        // The tree goes first so that its header is written and its statistics printed.
        tree->close();
        tree.reset();
        cache.reset();
        return WORKLOAD_FAILED;
    }
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{query_file};
    const int start = cache->page_faults;
    int queries = 0;
    std::unique_ptr<Queries> run(new Queries());
    float query[WORKLOAD_RECORD_FLOATS] = {};
    bool malformed = false;
    while (!std::feof(query_file) && (query_limit < 0 || queries < query_limit)) {
        RecordRead r = read_workload_record(query_file, query);
        if (r == RecordRead::end) break;
        if (r == RecordRead::malformed) {
            report_malformed_record(queries + 1, query_file_name);
            malformed = true;
            break;
        }
        (*run)(*tree, query);
        ++queries;
    }
    print_workload_summary(queries, cache->page_faults - start);
    run.reset();
    tree->close();
    tree.reset();
    cache.reset();
    return malformed ? WORKLOAD_FAILED : 0;
}

}  // namespace quillon
