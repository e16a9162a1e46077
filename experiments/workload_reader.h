// Query workload files and the run that every workload driver shares.
//
// A workload file, read the way the drivers read it, is text: records of an identifier
// ("%d", read and ignored) and eight numbers (" %f" each), followed by the directive
// "\n", which swallows any white space. The eight numbers are a two-dimensional
// moving query record: low0 high0 low1 high1, then the velocities of those edges.
// The program's workload modes read their files strictly instead (record_reader.h)
// and hand the checked records to the same run.
//
// run_workload() owns the cache, the tree, the query source and the per-run query
// state for one run. It promises: no query is ever run with values that were not
// read; the query buffer holds 4*d floats for the tree's dimension d (never fewer
// than a record holds), zero where a record says nothing; the summary line is
// printed over the queries that ran (count 0 prints an average of 0, never nan);
// everything is released in the order results, tree, cache; a query file that cannot
// be opened or a malformed record is reported on stderr and gives status 1 after
// that release. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "storage/cache.h"

namespace quillon {

constexpr int kWorkloadBlockLength = 1024;
constexpr int kWorkloadDimension = 2;
constexpr int kWorkloadRecordFloats = 4 * kWorkloadDimension;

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
void print_workload_summary(int queries, long long cost);

// k result entries for dimension d with no owning tree. Their MBRs start at 0 so
// that a slot no search filled prints as zeros rather than stale memory.
std::unique_ptr<Entry[]> make_result_entries(int k, int d);

// The drivers' own reading of a query file, opened after the tree.
class QueryFileSource {
public:
    explicit QueryFileSource(const char* query_file_name) : name_(query_file_name) {}
    ~QueryFileSource() { close(); }
    QueryFileSource(const QueryFileSource&) = delete;
    QueryFileSource& operator=(const QueryFileSource&) = delete;
    bool open() { return (file_ = open_query_file(name_)) != nullptr; }
    bool at_end() const { return std::feof(file_) != 0; }
    RecordRead read(float* query) { return read_workload_record(file_, query); }
    void report_malformed(int record_number) const { report_malformed_record(record_number, name_); }
    void close() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }
    static constexpr int kRecordFloats = kWorkloadRecordFloats;

private:
    const char* name_;
    std::FILE* file_ = nullptr;
};

// Exit status of a run whose query file failed.
constexpr int kWorkloadFailed = 1;

// The common frame of the workload drivers. Queries is constructed with the tree's
// dimension once the start cost is taken (it creates its result entries) and called
// as queries(tree, query) for each record; query_limit < 0 means no limit. Source
// gives the records: open(), at_end(), read(query), report_malformed(n), close(),
// and kRecordFloats, the most floats one record writes. Returns the exit status.
template <class Queries, class Source>
int run_workload_from(Source& source, const char* tree_file_name, int cache_blocks, int query_limit) {
    std::unique_ptr<Cache> cache(new Cache(cache_blocks, kWorkloadBlockLength));
    TreeOptions read_only;
    read_only.read_only = true;
    std::unique_ptr<RTree> tree(new RTree(tree_file_name, cache.get(), read_only));
    if (!source.open()) {
        // The tree goes first so that its statistics are printed.
        tree->close();
        tree.reset();
        cache.reset();
        return kWorkloadFailed;
    }
    const std::int64_t start = cache->page_faults();
    int queries = 0;
    const int d = tree->dimension;
    std::unique_ptr<Queries> run(new Queries(d));
    std::vector<float> query(static_cast<std::size_t>(std::max(4 * d, Source::kRecordFloats)), 0.0f);
    bool malformed = false;
    while (!source.at_end() && (query_limit < 0 || queries < query_limit)) {
        RecordRead r = source.read(query.data());
        if (r == RecordRead::end) break;
        if (r == RecordRead::malformed) {
            source.report_malformed(queries + 1);
            malformed = true;
            break;
        }
        (*run)(*tree, query.data());
        ++queries;
    }
    source.close();
    print_workload_summary(queries, cache->page_faults() - start);
    run.reset();
    tree->close();
    tree.reset();
    cache.reset();
    return malformed ? kWorkloadFailed : 0;
}

// The drivers' run on a query file read the drivers' way; returns the exit status.
template <class Queries>
int run_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks, int query_limit) {
    QueryFileSource source(query_file_name);
    return run_workload_from<Queries>(source, tree_file_name, cache_blocks, query_limit);
}

}  // namespace quillon
