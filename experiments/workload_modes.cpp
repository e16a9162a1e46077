/*
 * Runs the window, influence and range workloads for the command line and refuses bad input before
 * any search starts. run_mode() checks the tree file first, because its dimension decides how long
 * a query record is. read_records() then loads the records into one flat vector, and
 * CheckedRecords feeds that vector to run_workload_from(). A malformed record within the limit
 * therefore stops the run before its first query. entry_point_workload() works differently: it
 * reads its fixed query file through QueryFileSource, one record at a time, while the queries run.
 */
#include "experiments/workload_modes.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "experiments/workload_queries.h"
#include "experiments/workload_reader.h"
#include "modes/tree_file_check.h"
#include "text/file_ptr.h"
#include "records/record_reader.h"

namespace quillon {

namespace {

// Checked records, read before the tree is opened, handed to the drivers' run.
class CheckedRecords {
public:
    // values must hold count * stride floats, record after record; read() relies on this and does
    // not check the vector's size.
    CheckedRecords(std::vector<float> values, int stride, int count, const std::string& mode)
        : values_(std::move(values)), stride_(stride), count_(count), progress_(mode, "queries", count, false) {}

    // The records are already in memory, but run_workload_from() calls open() on every source.
    bool open() { return true; }
    bool at_end() const { return next_ >= count_; }
    RecordRead read(float* query) {
        if (next_ >= count_) return RecordRead::end;
        // With a stride of 8 the third record (next_ is 2) starts at index 16. The casts make the
        // product a size_t, so a long file cannot overflow an int.
        const float* r = values_.data() + static_cast<std::size_t>(next_) * static_cast<std::size_t>(stride_);
        // A short record leaves the rest of the buffer alone: a 4-number window on a 2-d tree
        // leaves slots 4 to 7 at the zeros the run put there.
        std::copy(r, r + stride_, query);
        ++next_;
        progress_.update(next_);
        return RecordRead::record;
    }
    // read() returns record or end and never malformed, yet the run's template needs this member
    // to compile.
    void report_malformed(int) const {}
    void close() { progress_.finish(); }
    // Each record holds at most 4*d floats, which the run's buffer always has room for.
    static constexpr int kRecordFloats = 0;

private:
    std::vector<float> values_;
    int stride_;
    int count_;
    // Index of the next record, which is also the number already handed out.
    int next_ = 0;
    Progress progress_;
};

enum class WorkloadKindRead { window, range, influence };

struct WorkloadMode {
    const char* name;
    WorkloadKindRead kind;
    // The most records to read; a negative value means no limit.
    int limit;
};

void say(const char* mode, const std::string& text) {
    // Flushing first keeps text already printed ahead of this message when both streams go to the
    // same place.
    std::fflush(stdout);
    std::fprintf(stderr, "quillon %s: %s\n", mode, text.c_str());
}

// Reads and checks at most mode.limit records of the query file for a tree of
// dimension d. False, reported, on a refusal.
bool read_records(const WorkloadMode& mode, const char* path, int d, std::vector<float>& values, int& stride,
                  int& count) {
    FilePtr f;
    // An empty reason means that no obstacle was found, yet fopen can still fail. Both cases end
    // in the null test below, which falls back to a general wording.
    std::string reason = unreadable_reason(path);
    if (reason.empty()) f.reset(std::fopen(path, "r"));
    if (f == nullptr) {
        say(mode.name, std::string("cannot open query file ") + path + ": " +
                           (reason.empty() ? std::string("cannot be read") : reason));
        return false;
    }
    const std::string dd = std::to_string(d) + "-d";
    std::vector<int> counts;
    std::string expected;
    // On a 3-d tree a moving window has 12 numbers and a range record 6 or 12. A moving point has
    // 8 whatever d is, since run_mode() has already refused influence queries on other than 2-d
    // trees.
    switch (mode.kind) {
    case WorkloadKindRead::window:
        counts = {4 * d};
        expected = "a moving window on a " + dd + " tree holds " + std::to_string(4 * d) +
                   ": low and high per dimension, then their velocities";
        break;
    case WorkloadKindRead::range:
        counts = {2 * d, 4 * d};
        expected = "a window on a " + dd + " tree holds " + std::to_string(2 * d) +
                   " (low and high per dimension), a moving window " + std::to_string(4 * d);
        break;
    case WorkloadKindRead::influence:
        counts = {8};
        expected = "a moving point holds 8: x x y y vx vx vy vy";
        break;
    }
    RecordReader reader(f.get(), path, counts, expected);
    count = 0;
    std::string problem;
    // Reading stops at the limit, so with a limit of 5 a malformed sixth record goes unnoticed.
    while (mode.limit < 0 || count < mode.limit) {
        RecordReader::Status st = reader.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            problem = reader.problem();
            break;
        }
        const float* v = reader.values();
        // Equal edges pass. Only the first 2*d numbers are compared, not the velocities, and the
        // first bad dimension ends the loop.
        if (mode.kind != WorkloadKindRead::influence) {
            for (int i = 0; i < d && problem.empty(); i++)
                if (v[2 * i] > v[2 * i + 1])
                    problem = std::string(path) + ", line " + std::to_string(reader.line()) +
                              ": the window's low exceeds its high in dimension " + std::to_string(i);
            if (!problem.empty()) break;
        }
        stride = reader.value_count();
        values.insert(values.end(), v, v + stride);
        ++count;
    }
    f.reset();
    // A file that ends without a single record takes its message from the reader, so it can be
    // refused too.
    if (problem.empty() && count == 0) problem = reader.problem();
    if (!problem.empty()) {
        say(mode.name, problem);
        return false;
    }
    return true;
}

// Queries and mode.kind are given separately and must agree: kind decides which records pass,
// Queries which search runs on them.
template <class Queries>
int run_mode(const WorkloadMode& mode, const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    TreeFileInfo info;
    std::string problem = tree_file_problem(tree_file_name, info);
    if (!problem.empty()) {
        say(mode.name, std::string("cannot open tree file ") + tree_file_name + problem);
        return 1;
    }
    if (mode.kind == WorkloadKindRead::influence && info.dimension != 2) {
        say(mode.name, std::string("tree file ") + tree_file_name + " is " + std::to_string(info.dimension) +
                           "-d; the influence kernels are 2-d");
        return 1;
    }
    // The run creates its cache with kWorkloadBlockLength whatever the tree file says, so other
    // block lengths must stop here.
    if (info.block_length != kWorkloadBlockLength) {
        say(mode.name, std::string("tree file ") + tree_file_name + " has " + std::to_string(info.block_length) +
                           "-byte blocks; the workloads read 1024-byte blocks");
        return 1;
    }
    std::vector<float> values;
    int stride = 0, count = 0;
    if (!read_records(mode, query_file_name, info.dimension, values, stride, count)) return 1;
    // values is moved from and must not be used after this. The limit passed below cannot cut the
    // run short, because count is already within it.
    CheckedRecords source(std::move(values), stride, count, std::string("quillon ") + mode.name);
    return run_workload_from<Queries>(source, tree_file_name, cache_blocks, mode.limit);
}

}  // namespace

int entry_point_workload() {
    const char* tree_file = ".././trees/gau";
    const char* query_file = "../../../qs/gau/w2.txt";
    // Both fixed files are looked for before the tree is opened; the workload file is
    // then read as the workload drivers read theirs (QueryFileSource).
    const char* const files[][2] = {{"tree", tree_file}, {"query", query_file}};
    for (const auto& f : files) {
        std::string reason = unreadable_reason(f[1]);
        if (!reason.empty()) {
            std::fprintf(stderr,
                         "cannot open %s file %s: %s (run the main job first, or run from the folder where the tree "
                         "is)\n",
                         f[0], f[1], reason.c_str());
            return 1;
        }
    }
    // The source keeps only the pointer, which is fine for a string literal.
    QueryFileSource source(query_file);
    return run_workload_from<WindowQueries>(source, tree_file, 250, kWindowQueryLimit);
}

int window_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    static const WorkloadMode mode{"window_workload", WorkloadKindRead::window, kWindowQueryLimit};
    return run_mode<WindowQueries>(mode, query_file_name, tree_file_name, cache_blocks);
}

int influence_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    static const WorkloadMode mode{"influence_workload", WorkloadKindRead::influence, kInfluenceQueryLimit};
    return run_mode<InfluenceQueries>(mode, query_file_name, tree_file_name, cache_blocks);
}

int range_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    static const WorkloadMode mode{"range_workload", WorkloadKindRead::range, kRangeQueryLimit};
    return run_mode<RangeQueries>(mode, query_file_name, tree_file_name, cache_blocks);
}

}  // namespace quillon
