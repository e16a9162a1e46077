// The query modes: range (window queries) and knn (k nearest neighbours of points).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "containers/heap.h"
#include "containers/lin_list.h"
#include "frontends/tool_modes.h"
#include "geometry/kernels.h"
#include "rtree/entry.h"

namespace quillon {
namespace tool {

const char RANGE_USAGE[] =
    "usage: quillon range TREE WINDOWS [--cache N] [--ids]\n"
    "       quillon range --help\n"
    "\n"
    "Runs one window query per record of WINDOWS (an integer id, then low and high per\n"
    "dimension of the tree) on the stored tree TREE; objects touching a window count.\n"
    "  --cache N   page cache of N blocks (default 0: every node read counts as io)\n"
    "  --ids       add the identifiers found, comma separated in ascending order\n"
    "Prints a header and one tab-separated row per query: query, records, io[, ids].\n"
    "io is the number of node reads that missed the cache.\n";

const char KNN_USAGE[] =
    "usage: quillon knn TREE POINTS --k K [--search bf|df|hb] [--cache N] [--heap H]\n"
    "       quillon knn --help\n"
    "\n"
    "Runs one k-nearest-neighbour query per record of POINTS (an integer id, then the\n"
    "coordinates of a point, one per dimension of the tree) on the stored tree TREE;\n"
    "nearness is the squared minimum distance from the point to a stored rectangle.\n"
    "  --k K        number of neighbours (required)\n"
    "  --search S   bf: best-first (default); df: depth-first; hb: memory-bounded best-first\n"
    "  --cache N    page cache of N blocks (default 0: every node read counts as io)\n"
    "  --heap H     search heap capacity in entries: default 1000 for bf, whose overflow\n"
    "               is charged as simulated page reads of 30 entries; 10000 for df and hb,\n"
    "               which end the process with exit status 1 when it is exceeded\n"
    "Prints a header and one tab-separated row per query: query, io, ids (nearest first,\n"
    "comma separated; fewer than K when the tree holds fewer objects).\n"
    "io is the number of node reads that missed the cache, plus bf's heap overflow reads.\n";

namespace {

// Both limits fit in an int, so the casts in run_knn() lose nothing after the range check.
constexpr long long MAX_K = 1000000;
constexpr long long MAX_HEAP = 100000000;

// The comma goes before each id but the first: 3 and 7 print as "3,7", and an empty list prints
// nothing, leaving the column empty.
void print_ids(std::FILE* out, const std::vector<int>& ids) {
    for (std::size_t i = 0; i < ids.size(); i++) std::fprintf(out, i == 0 ? "%d" : ",%d", ids[i]);
}

}  // namespace

// Settles the arguments before touching a file, and opens both files before printing the header,
// so a run that cannot start writes no results. Then each window is read, searched and printed
// before the next one is read, and a malformed record ends the run with the earlier rows already
// written.
int run_range(const ModeContext& mode, int argc, char** argv) {
    static const char* const names[] = {"TREE", "WINDOWS"};
    ParsedArgs args;
    if (!args.parse(argc, argv, {{"--cache", true}, {"--ids", false}}, 2, names))
        return usage_error(mode, args.error());
    const int cache_blocks = static_cast<int>(args.integer("--cache", 0, MAX_CACHE_BLOCKS, 0));
    if (!args.ok()) return usage_error(mode, args.error());
    const bool with_ids = args.has("--ids");
    const std::string& windows_path = args.positional[1];

    FilePtr windows = open_input(mode, windows_path, "window file");
    if (windows == nullptr) return EXIT_FAILURE_RUN;
    OpenTree open;
    if (!open_tree(mode, args.positional[0], cache_blocks, open)) return EXIT_FAILURE_RUN;
    RTree& tree = *open.tree;
    // The lower limit 0 on --cache makes open_tree() create a cache whenever it succeeds, which
    // this dereference relies on.
    Cache& cache = *open.cache;

    std::fprintf(mode.out, with_ids ? "query\trecords\tio\tids\n" : "query\trecords\tio\n");
    // The record width depends on the tree, hence the tree is opened first: a two-dimensional one
    // needs 2 * 2 = 4 numbers per window.
    RecordReader records(windows.get(), 2 * tree.dimension);
    std::vector<int> ids;
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            // Closing first lets whatever the tree prints on closing come before the error
            // message, since report() flushes standard output ahead of it.
            open.close();
            return failure(mode, windows_path + ": " + records.problem());
        }
        LinList found;
        // page_faults is a running total over the whole run, so the query's share is a difference:
        // 12 before and 15 after give an io of 3.
        const int before = cache.page_faults;
        tree.range_query(records.values(), &found);
        const int io = cache.page_faults - before;
        std::fprintf(mode.out, "%d\t%d\t%d", records.id, found.count(), io);
        if (with_ids) {
            ids.clear();
            for (ListItem* item = found.get_first(); item != nullptr; item = found.get_next()) ids.push_back(item->id);
            std::sort(ids.begin(), ids.end());
            std::fputc('\t', mode.out);
            print_ids(mode.out, ids);
        }
        std::fputc('\n', mode.out);
    }
    open.close();
    return EXIT_OK;
}

int run_knn(const ModeContext& mode, int argc, char** argv) {
    static const char* const names[] = {"TREE", "POINTS"};
    ParsedArgs args;
    if (!args.parse(argc, argv, {{"--k", true}, {"--search", true}, {"--cache", true}, {"--heap", true}}, 2, names))
        return usage_error(mode, args.error());
    // Without this test the fallback 1 below would silently stand in for a missing --k.
    if (!args.has("--k")) return usage_error(mode, "option --k is required");
    const int k = static_cast<int>(args.integer("--k", 1, MAX_K, 1));
    const std::string search = args.text("--search", "bf");
    // Reported at once, ahead of a number error still held in args: "--k 0 --search x" complains
    // about the search.
    if (search != "bf" && search != "df" && search != "hb")
        return usage_error(mode, "unknown search '" + search + "' for --search: bf, df or hb");
    const int heap =
        static_cast<int>(args.integer("--heap", 1, MAX_HEAP, search == "bf" ? kDefaultHeapCapacity : 10000));
    const int cache_blocks = static_cast<int>(args.integer("--cache", 0, MAX_CACHE_BLOCKS, 0));
    if (!args.ok()) return usage_error(mode, args.error());
    const std::string& points_path = args.positional[1];

    FilePtr points = open_input(mode, points_path, "point file");
    if (points == nullptr) return EXIT_FAILURE_RUN;
    OpenTree open;
    if (!open_tree(mode, args.positional[0], cache_blocks, open)) return EXIT_FAILURE_RUN;
    RTree& tree = *open.tree;
    Cache& cache = *open.cache;
    const int d = tree.dimension;

    // The point kernels read the point from the low edges of a 4*d query record; the
    // high edges repeat it and the velocities stay 0, so the record is a resting point.
    std::vector<float> query(4 * static_cast<std::size_t>(d), 0.0f);
    // Allocated once and reused by each query, so a slot past the number filled can still hold an
    // earlier query's neighbour.
    std::unique_ptr<Entry[]> results(new Entry[static_cast<std::size_t>(k)]);
    for (int i = 0; i < k; i++) results[i].init(d, nullptr);
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(k));

    std::fprintf(mode.out, "query\tio\tids\n");
    RecordReader records(points.get(), d);
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            open.close();
            return failure(mode, points_path + ": " + records.problem());
        }
        // Each coordinate becomes both edges of its dimension: the point (3, 5) gives 3 3 5 5,
        // followed by the four zeros set above.
        for (int i = 0; i < d; i++) query[2 * i] = query[2 * i + 1] = records.values()[i];
        const int before = cache.page_faults;
        int filled;
        // The searches share the query, result array, heap limit and kernels and return how many
        // slots they filled; only bf also takes a threshold and a page size in entries.
        if (search == "bf") {
            // Distances know no "never": pending subtrees leave memory only when it is full.
            filled = tree.bf_knn(query.data(), k, results.get(), heap, kUnboundedHeapThreshold, kDefaultPageEntries,
                                 mindist_data_kernel, mindist_dir_kernel);
        } else if (search == "df") {
            filled = tree.df_knn(query.data(), k, results.get(), heap, mindist_data_kernel, mindist_dir_kernel);
        } else {
            filled = tree.hb_knn(query.data(), k, results.get(), heap, mindist_data_kernel, mindist_dir_kernel);
        }
        const int io = cache.page_faults - before;
        ids.clear();
        // Only the filled slots are read, in the order given, because sorting by id would lose the
        // nearest-first order. With --k 5 and three objects in the tree, three ids are printed.
        for (int i = 0; i < filled; i++) ids.push_back(results[i].child);
        std::fprintf(mode.out, "%d\t%d\t", records.id, io);
        print_ids(mode.out, ids);
        std::fputc('\n', mode.out);
    }
    // OpenTree's destructor does not call the tree's close(), so a finished run has to do it here.
    open.close();
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
