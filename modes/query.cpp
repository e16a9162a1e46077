// The query modes: range (window queries) and knn (k nearest neighbours of points).
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "geometry/mbr.h"
#include "modes/mode_functions.h"
#include "quillon/options.h"
#include "records/record_reader.h"

namespace quillon {
namespace tool {

namespace {

// k sizes the result vectors of run_knn(), so this limit also bounds their memory.
constexpr long long MAX_K = kMaxNeighbours;
constexpr long long MAX_HEAP = 100000000;

// Only ids after the first bring a comma: 4 and 9 print as "4,9", and an empty list leaves the
// field empty.
void print_ids(std::FILE* out, const std::vector<int>& ids) {
    for (std::size_t i = 0; i < ids.size(); i++) std::fprintf(out, i == 0 ? "%d" : ",%d", ids[i]);
}

// A neighbour as knn prints it: its id and its distance from the point.
struct Found {
    int id;
    float squared;  // the search's own value: the squared minimum distance
};

// The distance, not its square, as the float nearest to the square root of the
// search's squared distance, in the shortest text that reads back as that float.
void print_distance(std::FILE* out, float squared) {
    char buf[32];
    // For a float, std::sqrt() returns a float, so to_chars() looks for the shortest text of a
    // float: 2 gives 1.4142135 and 25 gives 5. A double here would print more digits.
    auto r = std::to_chars(buf, buf + sizeof buf, std::sqrt(squared));
    // to_chars() writes no terminator, so the length comes from the end pointer it returns.
    std::fwrite(buf, 1, static_cast<std::size_t>(r.ptr - buf), out);
}

// The columns must stay in step with the rows print_found() writes for the same long_rows.
const char* knn_header(bool long_rows) {
    return long_rows ? "query\tio\trank\tid\tdistance\n" : "query\tio\tids\tdistances\n";
}

// One query's result: a row with the ids and the distances, comma separated, or with
// long_rows one row per neighbour (none when nothing was found).
void print_found(std::FILE* out, int query, int io, const std::vector<Found>& found, bool long_rows) {
    if (long_rows) {
        for (std::size_t i = 0; i < found.size(); i++) {
            // The rank is the position in found, so it is right only if found is ordered nearest
            // first. io is the whole query's count repeated on each row; adding up the column
            // would count it once per neighbour.
            std::fprintf(out, "%d\t%d\t%zu\t%d\t", query, io, i + 1, found[i].id);
            print_distance(out, found[i].squared);
            std::fputc('\n', out);
        }
        return;
    }
    // For query 7 with io 3 and neighbours 4 and 9 at squared distances 1 and 4, the fields are 7,
    // 3, "4,9" and "1,2". A query that finds nothing still gets its row, with the last two fields
    // empty.
    std::fprintf(out, "%d\t%d\t", query, io);
    for (std::size_t i = 0; i < found.size(); i++) std::fprintf(out, i == 0 ? "%d" : ",%d", found[i].id);
    std::fputc('\t', out);
    for (std::size_t i = 0; i < found.size(); i++) {
        if (i > 0) std::fputc(',', out);
        print_distance(out, found[i].squared);
    }
    std::fputc('\n', out);
}

std::string point_counts(int d) {
    return "a " + std::to_string(d) + "-d tree's points hold " + std::to_string(d) + ": one coordinate per dimension";
}

// knn --max-distance: browses each point's neighbours until one lies beyond the distance
// (or k have come, when k > 0). Distances stay squared: the bound is squared instead.
int browse_points(ModeContext& mode, Index& index, RecordReader& records, double max_distance, int k,
                  bool long_rows) {
    const std::size_t d = static_cast<std::size_t>(index.dimension());
    // Squaring the bound once spares a square root per neighbour. An object exactly at the
    // distance counts: a distance of 3 gives the bound 9, and a squared distance of 9 passes.
    const double bound = max_distance * max_distance;
    std::vector<Found> found;
    // One browser serves all points. It needs a point to be made, so it is created at the first
    // good record and restarted for each later one.
    std::unique_ptr<IndexBrowser> browser;
    std::fputs(knn_header(long_rows), mode.out);
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            // Closed before the message, so that whatever the index prints on closing precedes it:
            // failure() shows the kept lines first.
            index.close();
            return failure(mode, records.problem());
        }
        const Point point(records.values(), d);
        if (browser == nullptr) {
            browser.reset(new IndexBrowser(index.browse(point)));
        } else {
            browser->restart(point);
        }
        found.clear();
        int id;
        float distance;
        // The count is tested before next(), so once k neighbours are found no further one is
        // fetched and no node is read for it. Stopping at the first neighbour beyond the bound is
        // right only because they come nearest first. With k 0 and a bound of 9, squared distances
        // 1, 9 and 16 keep two; the third is fetched and dropped.
        while ((k == 0 || static_cast<int>(found.size()) < k) && browser->next(id, distance) &&
               static_cast<double>(distance) <= bound)
            found.push_back(Found{id, distance});
        // Taken after the loop, so it includes the reads made for a neighbour that was then
        // dropped as too far.
        const int io = static_cast<int>(browser->io());
        mode.summary.records++;
        mode.summary.io += io;
        print_found(mode.out, records.id(), io, found, long_rows);
    }
    index.close();
    // An input without a single record is a failure, though the header has been printed by then.
    if (records.records() == 0) return failure(mode, records.problem());
    return EXIT_OK;
}

}  // namespace

// Streams the windows: each record is read, checked, queried and printed before the next is read,
// so memory does not grow with the number of windows. A bad record ends the run with status 1, and
// the rows printed before it stand.
int run_range(ModeContext& mode, int argc, char** argv) {
    std::string tree_path, windows_path;
    int cache_blocks = 0;
    bool with_ids = false;
    bool wait = false;
    InputOptions input;
    ArgParser args(command_of(mode),
                   "Runs one window query per record of WINDOWS on the stored tree TREE; objects\n"
                   "touching a window count.");
    args.positional("TREE", tree_path, "the stored tree")
        .positional("WINDOWS", windows_path,
                    "an integer id, then low and high per dimension of the tree\n"
                    "(- reads standard input)")
        .option("--cache", "N", cache_blocks, 0, MAX_CACHE_BLOCKS,
                "page cache of N blocks (default 0: every node read counts as io)")
        .flag("--ids", with_ids, "add the identifiers found, comma separated in ascending order");
    declare_input_options(args, input);
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog("Prints a header and one tab-separated row per query: query, records, io[, ids].\n"
                "io is the number of node reads that missed the cache.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;

    // The input is opened before the tree, so a missing window file is reported without touching
    // the tree. If the two arguments were swapped, the tree opens here as an ordinary file, and
    // open_index() notices the mistake because it is given windows_path.
    FilePtr windows = open_input(mode, windows_path, "window file");
    if (windows == nullptr) return EXIT_FAILURE_RUN;
    std::unique_ptr<Index> index = open_index(mode, tree_path, reader_index_options(cache_blocks, wait), windows_path);
    if (index == nullptr) return EXIT_FAILURE_RUN;

    const int d = index->dimension();
    std::fprintf(mode.out, with_ids ? "query\trecords\tio\tids\n" : "query\trecords\tio\n");
    const std::string windows_name = input_name(windows_path);
    // The reader is told how many numbers follow the id: four for a 2-d tree. That is why the tree
    // must be open before the records can be read.
    RecordReader records(windows.get(), windows_name, {2 * d},
                         "a " + std::to_string(d) + "-d tree's windows hold " + std::to_string(2 * d) +
                             ": low and high per dimension",
                         input.get());
    std::vector<int> ids;
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        std::string bad = st == RecordReader::MALFORMED ? records.problem() : std::string();
        // The reader has refused values that are not finite already.
        const BoxFault fault = bad.empty() ? box_fault(records.values(), d) : BoxFault();
        if (fault.kind == BoxFault::inverted)
            bad = windows_name + ", line " + std::to_string(records.line()) + ": low exceeds high in dimension " +
                  std::to_string(fault.dimension);
        if (!bad.empty()) {
            index->close();
            return failure(mode, bad);
        }
        // One vector is reused for all windows; it is emptied so that the size and the ids printed
        // below are this window's alone.
        ids.clear();
        // The ids are collected even without --ids, since their number is the records column.
        const int io = index->range(records.values(), ids);
        mode.summary.records++;
        mode.summary.io += io;
        std::fprintf(mode.out, "%d\t%d\t%d", records.id(), static_cast<int>(ids.size()), io);
        if (with_ids) {
            std::fputc('\t', mode.out);
            print_ids(mode.out, ids);
        }
        std::fputc('\n', mode.out);
    }
    index->close();
    if (records.records() == 0) return failure(mode, records.problem());
    return EXIT_OK;
}

// Works in two ways after the same checks and openings. With --max-distance, browse_points() takes
// neighbours one at a time until the bound or the cap is reached; otherwise nearest() answers each
// point with up to k neighbours in one call. Both print through print_found(), so the rows look
// alike.
int run_knn(ModeContext& mode, int argc, char** argv) {
    std::string tree_path, points_path;
    // This default never reaches a search: without --k it is either replaced by 0, for
    // --max-distance, or the run ends with a usage error.
    int k = 1;
    std::string search = "bf";
    int cache_blocks = 0;
    int heap = 0;
    bool wait = false;
    double max_distance = 0.0;
    bool long_rows = false;
    InputOptions input;
    ArgParser args(command_of(mode),
                   "Runs one k-nearest-neighbour query per record of POINTS on the stored tree\n"
                   "TREE; nearness is the squared minimum distance from the point to a stored\n"
                   "rectangle. With --max-distance, lists every object within that distance\n"
                   "instead (--k then caps the count).");
    args.positional("TREE", tree_path, "the stored tree")
        .positional("POINTS", points_path,
                    "an integer id, then one coordinate per dimension of the tree\n"
                    "(- reads standard input)")
        .option("--k", "K", k, 1, MAX_K, "number of neighbours (required, except with --max-distance)")
        .choice("--search", "S", search, {"bf", "df", "hb"},
                "bf: best-first (default); df: depth-first; hb: memory-bounded best-first")
        .option("--cache", "N", cache_blocks, 0, MAX_CACHE_BLOCKS,
                "page cache of N blocks (default 0: every node read counts as io)")
        .option("--heap", "H", heap, 1, MAX_HEAP,
                "search heap capacity in entries: default 1000 for bf, whose overflow\n"
                "is charged as simulated page reads of 30 entries; 10000 for df and hb,\n"
                "whose run fails when it is exceeded")
        .option("--max-distance", "D", max_distance,
                "every object within distance D of the point (D >= 0; the distance,\n"
                "not its square), nearest first, browsing the tree in order of\n"
                "distance and reading nodes only as far as needed")
        .flag("--long", long_rows, "one row per neighbour instead of one per query");
    declare_input_options(args, input);
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog("Prints a header and one tab-separated row per query: query, io, ids (nearest first,\n"
                "comma separated; fewer than K when the tree holds fewer objects), distances (the\n"
                "same order). With --long, one row per neighbour: query, io, rank (1 the nearest),\n"
                "id, distance; a query that finds nothing has no row.\n"
                "io is the number of node reads that missed the cache, plus bf's heap overflow reads.\n"
                "A distance is the Euclidean distance from the point to the stored rectangle (0\n"
                "inside it): the float nearest to the square root of the search's squared\n"
                "distance, written in the fewest digits that read back as that float.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    const bool browse = args.given("--max-distance");
    if (browse) {
        if (max_distance < 0.0) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%g", max_distance);
            return args.usage_error(std::string("invalid value '") + shown +
                                    "' for --max-distance: a number >= 0 is needed");
        }
        // Both options steer nearest() only; browse_points() receives neither, so they are refused
        // rather than silently ignored.
        for (const char* other : {"--search", "--heap"})
            if (args.given(other))
                return args.usage_error(std::string("option ") + other + " does not go with --max-distance");
        // 0 means no cap to browse_points(). The parser accepts no --k below 1, so 0 can come only
        // from leaving the option out.
        if (!args.given("--k")) k = 0;
    } else if (!args.given("--k")) {
        return args.usage_error("option --k is required");
    }
    const Discipline discipline = discipline_named(search);
    // The default depends on the search chosen, so it can be filled in only after parsing: by the
    // help text, 1000 for bf and 10000 for df and hb.
    if (!args.given("--heap")) heap = default_heap_capacity(discipline);
    // Set before any search runs, because tool_main() prints it after the exception has left this
    // function. It names the capacity in effect, given or default.
    mode.failure_hint = "the search heap of " + std::to_string(heap) + " entries was too small for this query; " +
                        "--heap sets its capacity";

    FilePtr points = open_input(mode, points_path, "point file");
    if (points == nullptr) return EXIT_FAILURE_RUN;
    std::unique_ptr<Index> index = open_index(mode, tree_path, reader_index_options(cache_blocks, wait), points_path);
    if (index == nullptr) return EXIT_FAILURE_RUN;
    const int d = index->dimension();
    RecordReader records(points.get(), input_name(points_path), {d}, point_counts(d), input.get());
    // Branches off before the vectors below are sized, since k may be 0 here, meaning no cap.
    if (browse) return browse_points(mode, *index, records, max_distance, k, long_rows);

    std::vector<float> query(4 * static_cast<std::size_t>(d));
    // nearest() writes into these two arrays, so each needs room for k entries. They are allocated
    // once and overwritten by each query.
    std::vector<int> ids(static_cast<std::size_t>(k));
    std::vector<float> squared(static_cast<std::size_t>(k));
    std::vector<Found> found;
    found.reserve(static_cast<std::size_t>(k));
    SearchOptions options;
    options.discipline = discipline;
    options.heap_capacity = heap;

    std::fputs(knn_header(long_rows), mode.out);
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            index->close();
            return failure(mode, records.problem());
        }
        // nearest() takes the query in the form point_record() writes, not as the bare coordinates
        // of the record.
        index->point_record(records.values(), query.data());
        int io = 0;
        const int filled = index->nearest(query.data(), k, options, ids.data(), squared.data(), nullptr, io);
        mode.summary.records++;
        mode.summary.io += io;
        found.clear();
        // Only the first `filled` entries belong to this query; later ones may be left from an
        // earlier point. With k 5 and a tree of 3 objects, filled is 3 and the row lists three
        // neighbours.
        for (int i = 0; i < filled; i++) found.push_back(Found{ids[i], squared[i]});
        print_found(mode.out, records.id(), io, found, long_rows);
    }
    index->close();
    // Tested after the loop, when END may have come at once: a points input with no record gives
    // status 1, not an empty success.
    if (records.records() == 0) return failure(mode, records.problem());
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
