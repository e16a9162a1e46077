// The modes that change trees: build, insert, delete.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "frontends/tool_modes.h"
#include "rtree/entry.h"
#include "rtree/rt_node.h"

namespace quillon {
namespace tool {

const char BUILD_USAGE[] =
    "usage: quillon build DATA TREE [--dim D] [--block-length L] [--cache N]\n"
    "       quillon build --help\n"
    "\n"
    "Builds the new tree file TREE from the data-set file DATA, one insertion per record\n"
    "(an integer id, then low and high per dimension). TREE must not exist yet.\n"
    "  --dim D            dimension of the records (default 2)\n"
    "  --block-length L   bytes per node block (default 1024); L and D must give at least\n"
    "                     5 entries per node: (L - 5) / (8*D + 4) >= 5\n"
    "  --cache N          page cache of N blocks during the build (default 250; 0: none);\n"
    "                     the tree file is the same either way, a cache only makes it faster\n"
    "Prints a header and one tab-separated row: tree, data_count, data_nodes,\n"
    "internal_nodes, height. Progress and the tree's own lines go to standard error.\n";

const char INSERT_USAGE[] =
    "usage: quillon insert TREE DATA [--cache N]\n"
    "       quillon insert --help\n"
    "\n"
    "Inserts every record of the data-set file DATA (an integer id, then low and high per\n"
    "dimension of the tree) into the stored tree TREE. A malformed record, or one whose\n"
    "coordinates are not finite or whose low exceeds its high, stops the run with exit\n"
    "status 1; the records before it stay inserted.\n"
    "  --cache N   page cache of N blocks (default 250; 0: none); only the speed differs\n"
    "Prints a header and one tab-separated row: records (inserted), data_count (after).\n";

const char DELETE_USAGE[] =
    "usage: quillon delete TREE DATA [--cache N]\n"
    "       quillon delete --help\n"
    "\n"
    "Deletes every record of the data-set file DATA (an integer id, then low and high per\n"
    "dimension of the tree) from the stored tree TREE: the first stored object with that\n"
    "id whose coordinates agree within 1e-8. A malformed record stops the run with exit\n"
    "status 1; the deletions before it stay done.\n"
    "  --cache N   page cache of N blocks (default 250; 0: none); only the speed differs\n"
    "Prints a header and one tab-separated row: records, removed, not_found.\n";

namespace {

const OptionDef CACHE_OPTION{"--cache", true};
// Updates report no I/O, so they run behind a cache by default: the same file, sooner.
constexpr long long DEFAULT_UPDATE_CACHE = 250;

// Gives the directory in which a new file would be created: "out/t1" gives "out", "t1" gives "."
// and "/t1" gives "/". The root case is separate because the substring before that slash would be
// empty.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Null when the MBR can be stored; else why not.
std::string mbr_problem(const float* mbr, int d) {
    // The array holds low and high alternately, so dimension i sits at 2*i and 2*i+1. An empty
    // result means the box can be stored; otherwise the first offending dimension is named.
    for (int i = 0; i < d; i++) {
        // This test has to precede the comparison below: a comparison with NaN is false, so NaN
        // would slip through as a valid range.
        if (!std::isfinite(mbr[2 * i]) || !std::isfinite(mbr[2 * i + 1]))
            return "a coordinate of dimension " + std::to_string(i) + " is not finite";
        // Equal bounds pass, so points and boxes that are flat in some dimension are accepted.
        if (mbr[2 * i] > mbr[2 * i + 1]) return "low exceeds high in dimension " + std::to_string(i);
    }
    return std::string();
}

// The stored tree and the data file of insert and delete, or an exit status.
struct Session {
    // Filled by open_session. The path is kept beside the open file because stop_at names it in
    // its message.
    OpenTree open;
    FilePtr data;
    std::string data_path;
};

// Shared start of insert and delete. Arguments are checked first, then the data file is opened,
// and the tree last, so a bad option or an unreadable data file ends the run before the tree is
// opened. Callers treat a nonzero result as the status to return at once.
int open_session(const ModeContext& mode, int argc, char** argv, Session& s) {
    static const char* const names[] = {"TREE", "DATA"};
    ParsedArgs args;
    if (!args.parse(argc, argv, {CACHE_OPTION}, 2, names)) return usage_error(mode, args.error());
    const long long cache = args.integer("--cache", 0, MAX_CACHE_BLOCKS, DEFAULT_UPDATE_CACHE);
    if (!args.ok()) return usage_error(mode, args.error());
    s.data_path = args.positional[1];
    s.data = open_input(mode, s.data_path, "data file");
    if (s.data == nullptr) return EXIT_FAILURE_RUN;
    // A cache size of 0 is passed on as -1; a positive size goes through unchanged.
    if (!open_tree(mode, args.positional[0], cache > 0 ? static_cast<int>(cache) : -1, s.open))
        return EXIT_FAILURE_RUN;
    return EXIT_OK;
}

// Closes the tree, then reports the record that stopped the run.
int stop_at(const ModeContext& mode, Session& s, const std::string& problem, long long done, const char* verb) {
    // If the third record is bad, done is 2 and the message ends with "records inserted before it:
    // 2". Closing comes first so that the earlier changes are finished before the failure is
    // reported.
    s.open.close();
    return failure(mode, s.data_path + ": " + problem + "; records " + verb + " before it: " + std::to_string(done));
}

}  // namespace

int run_build(const ModeContext& mode, int argc, char** argv) {
    static const char* const names[] = {"DATA", "TREE"};
    ParsedArgs args;
    if (!args.parse(argc, argv, {{"--dim", true}, {"--block-length", true}, CACHE_OPTION}, 2, names))
        return usage_error(mode, args.error());
    const int dim = static_cast<int>(args.integer("--dim", 1, MAX_DIMENSION, 2));
    const int block_length = static_cast<int>(args.integer("--block-length", 1, MAX_BLOCK_LENGTH, 1024));
    const int cache_blocks = static_cast<int>(args.integer("--cache", 0, MAX_CACHE_BLOCKS, DEFAULT_UPDATE_CACHE));
    // One test covers all three numeric options above; none of the values may be used before it.
    if (!args.ok()) return usage_error(mode, args.error());
    // By the formula in the usage text, the defaults give (1024 - 5) / (8*2 + 4) = 50 entries.
    // With two dimensions 105 bytes is the smallest length accepted: 100 / 20 = 5, while 104 bytes
    // give only 4.
    const int capacity = node_capacity(block_length, dim);
    if (!capacity_supported(capacity))
        return usage_error(mode, "block length " + std::to_string(block_length) + " and dimension " +
                                     std::to_string(dim) + " give " + std::to_string(capacity) +
                                     " entries per node; at least 5 are needed");
    const std::string& data_path = args.positional[0];
    const std::string& tree_path = args.positional[1];

    // Only a probe: the handle is not kept, and the tree's constructor gets the path instead. It
    // makes a missing data file fail before anything is created.
    if (open_input(mode, data_path, "data file") == nullptr) return EXIT_FAILURE_RUN;
    // The tree's file would open an existing file and append to it: never wanted here.
    if (path_exists(tree_path))
        return failure(mode, "tree file " + tree_path + " exists; remove it or choose another name");
    const std::string dir = directory_of(tree_path);
    // Creating a file needs both write and search permission on its directory. Asking beforehand
    // turns a bad directory into a plain message instead of a failure during the build.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return failure(mode, "cannot create tree file " + tree_path + ": directory " + dir + ": " +
                                 std::strerror(errno));

    // The tree is given a raw pointer to the cache, so the cache must outlive it. Declaring the
    // cache first ensures this even when an exception unwinds, as locals are destroyed in reverse
    // order. With 0 blocks the pointer stays null.
    std::unique_ptr<Cache> cache;
    if (cache_blocks > 0) cache.reset(new Cache(cache_blocks, block_length));
    std::unique_ptr<RTree> tree(new RTree(data_path.c_str(), tree_path.c_str(), block_length, cache.get(), dim));
    // Levels count from 0, so a root at level 2 means a height of 3. This and the counts below are
    // copied out now because the tree is destroyed before the row is printed.
    const int height = tree->root_level() + 1;
    const int data_count = tree->data_count;
    const int data_nodes = tree->data_node_count;
    const int internal_nodes = tree->internal_node_count;
    // Same order as the automatic destruction: tree first, then its cache. Printing waits until
    // both are gone, so an exception while closing leaves no result row on the output.
    tree->close();
    tree.reset();
    cache.reset();

    std::fprintf(mode.out, "tree\tdata_count\tdata_nodes\tinternal_nodes\theight\n");
    std::fprintf(mode.out, "%s\t%d\t%d\t%d\t%d\n", tree_path.c_str(), data_count, data_nodes, internal_nodes, height);
    return EXIT_OK;
}

int run_insert(const ModeContext& mode, int argc, char** argv) {
    Session s;
    if (int status = open_session(mode, argc, argv, s)) return status;
    RTree& tree = *s.open.tree;
    const int d = tree.dimension;
    // The dimension comes from the stored tree, not from an option, and each record must supply
    // two values per dimension.
    RecordReader records(s.data.get(), 2 * d);
    long long inserted = 0;
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) return stop_at(mode, s, records.problem(), inserted, "inserted");
        // Checked before an entry is made, so a rejected record leaves the tree as the previous
        // one left it.
        std::string bad = mbr_problem(records.values(), d);
        if (!bad.empty())
            return stop_at(mode, s, "record " + std::to_string(records.number()) + ": " + bad, inserted, "inserted");
        // Each record needs its own heap entry, because ownership moves into the tree with the
        // insert call.
        std::unique_ptr<Entry> e(new Entry(d, nullptr));
        e->child = records.id;
        // Copies 2*d floats in the reader's low, high order, which is the layout mbr_problem has
        // just checked; for d = 2 that is four values.
        std::memcpy(e->mbr, records.values(), sizeof(float) * 2 * static_cast<std::size_t>(d));
        tree.insert(std::move(e));
        inserted++;
    }
    // Read before closing. It is the total in the tree, so 10 records added to a tree of 90 print
    // 10 and 100.
    const int data_count = tree.data_count;
    s.open.close();
    std::fprintf(mode.out, "records\tdata_count\n%lld\t%d\n", inserted, data_count);
    return EXIT_OK;
}

int run_delete(const ModeContext& mode, int argc, char** argv) {
    Session s;
    if (int status = open_session(mode, argc, argv, s)) return status;
    RTree& tree = *s.open.tree;
    const int d = tree.dimension;
    RecordReader records(s.data.get(), 2 * d);
    // One entry serves as the search key for the whole run: delete_entry does not take ownership,
    // and each record overwrites the id and all 2*d coordinates.
    Entry e(d, nullptr);
    long long removed = 0;
    long long not_found = 0;
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED)
            return stop_at(mode, s, records.problem(), removed + not_found, "processed");
        e.child = records.id;
        std::memcpy(e.mbr, records.values(), sizeof(float) * 2 * static_cast<std::size_t>(d));
        // Each record adds to exactly one of the two counters. A miss is not an error: the run
        // goes on and still ends with EXIT_OK.
        if (tree.delete_entry(e)) {
            removed++;
        } else {
            not_found++;
            // A search that finds nothing keeps the nodes it probed loaded; let them go, so
            // that many misses do not pull the whole tree into memory. Nothing was changed.
            tree.release_root();
        }
    }
    s.open.close();
    // The records column is the sum of the other two: 7 removed and 3 not found print as 10, 7 and
    // 3.
    std::fprintf(mode.out, "records\tremoved\tnot_found\n%lld\t%lld\t%lld\n", removed + not_found, removed,
                 not_found);
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
