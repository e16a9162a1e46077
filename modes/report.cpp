// The read-only modes: check (structure verification) and stats (header and node fill),
// of one tree or of every partition of a partitioned index's folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"
#include "modes/mode_functions.h"
#include "modes/partitioned_folder.h"
#include "modes/sha256.h"
#include "modes/tree_file_check.h"

namespace quillon {
namespace tool {

namespace {

// Both modes start in open_only, which parses the arguments and then opens a single tree, signals
// a folder or hands back an exit status. run_check and run_stats print the rows of a single tree
// themselves and pass a folder on to check_folder or stats_folder. Those two read the manifest
// first, then open, report and close one partition at a time while adding up totals. Results go to
// mode.out as tab-separated rows under a header, and the value returned is the exit status of the
// run.
constexpr int kGoOn = -1;
// Both markers are negative so that they cannot be mistaken for an exit status: the callers take a
// value of 0 or more as final. A new marker has to stay below 0 and differ from these two.
constexpr int kFolder = -2;

// One walk of the whole tree reads each node once: no cache is worth keeping.
Options walk_options(bool wait) { return reader_index_options(kNoCache, wait); }

// Parses the arguments and opens the tree; kGoOn to go on, kFolder when TREE is a
// folder (a partitioned index, left to the caller), else the exit status.
int open_only(ModeContext& mode, int argc, char** argv, const char* summary, const char* epilog,
              std::unique_ptr<Index>& index, std::string& tree_path, bool& wait) {
    ArgParser args(command_of(mode), summary);
    args.positional("TREE", tree_path, "the stored tree, or the folder of a partitioned index");
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog(epilog);
    // Read only when parse_mode_args returns false; the run then ends with the status it set.
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    // Tested before the opening, so index is still null when kFolder is returned and the caller
    // has only tree_path and wait to work with.
    if (is_folder(tree_path)) return kFolder;
    index = open_index(mode, tree_path, walk_options(wait));
    if (index == nullptr) return EXIT_FAILURE_RUN;
    return kGoOn;
}

// The manifest of the folder, or the exit status after reporting why it cannot be read.
int read_folder(const ModeContext& mode, const std::string& folder, PartitionedFolder& index) {
    // An empty text means the manifest was read and index is filled. The callers go on only for
    // kGoOn and return any other value as the exit status.
    const std::string problem = read_partitioned_folder(folder, index);
    if (problem.empty()) return kGoOn;
    return failure(mode, folder + ": " + problem);
}

// What is wrong with a partition's file against the manifest, before the tree opens:
// missing, unreadable, of another length or checksum, or no tree file.
std::string partition_file_problem(const PartitionedFolder& index, const Partition& p) {
    const std::string path = index.path_of(p);
    if (!path_exists(path)) return path + " is missing";
    const std::string unreadable = unreadable_reason(path);
    if (!unreadable.empty()) return "cannot read " + path + ": " + unreadable;
    TreeFileInfo info;
    const std::string not_tree = tree_file_problem(path, info);
    if (!not_tree.empty()) return "cannot open tree file " + path + ": " + not_tree;
    // Measured only after tree_file_problem, which settles a journal beside the file: a rollback
    // may change the file, and length and checksum must be those of the file as it will be opened.
    struct stat st;
    // A failed stat becomes -1, which is no real file length, so it ends in the mismatch below
    // instead of needing a branch of its own.
    const long long bytes = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    // The length costs one system call while the checksum reads the whole file, so a file of the
    // wrong length is refused before any hashing.
    if (bytes != p.bytes)
        return "is " + std::to_string(bytes) + " bytes long, the manifest says " + std::to_string(p.bytes);
    std::string sum, reason;
    if (!file_sha256(path, sum, reason)) return "cannot read " + path + ": " + reason;
    // A plain text comparison: file_sha256 yields lower-case hex, so the manifest's sum must be in
    // lower case too.
    if (sum != p.sha256) return "differs from the file the index was built with (its checksum changed)";
    if (info.dimension != index.dimension)
        return "holds a tree of " + std::to_string(info.dimension) + " dimensions, the index " +
               std::to_string(index.dimension);
    return std::string();
}

// Joined to the end of run_check's own epilog. That text ends in a newline and this one begins
// with one, which leaves a blank line between them. The row forms described here must be kept in
// step with the prints in check_folder.
const char kFolderCheckEpilog[] =
    "\nTREE may be the folder of a partitioned index (quillon.dask): every partition is\n"
    "checked against the manifest (present, of its length and checksum, its count) and walked\n"
    "as one tree is, one row \"ok<TAB>part-NNNNN.tree: height H, data_count N, data_nodes N,\n"
    "internal_nodes N\" or a row \"problem<TAB>part-NNNNN.tree: <text>\" per problem each; then,\n"
    "when none has a problem, the totals \"ok<TAB>partitions P\", \"ok<TAB>data_count N\",\n"
    "\"ok<TAB>data_nodes N\" and \"ok<TAB>internal_nodes N\" and exit status 0.";

// A partition with a problem does not stop the run: its rows are printed, problems grows and the
// loop moves on, so one run names the faults of the whole folder. The final status depends on
// problems alone.
int check_folder(ModeContext& mode, const std::string& folder, bool wait) {
    PartitionedFolder index;
    const int status = read_folder(mode, folder, index);
    if (status != kGoOn) return status;
    std::fprintf(mode.out, "status\tdetail\n");
    long long problems = 0, data = 0, data_nodes = 0, internal_nodes = 0;
    for (const Partition& p : index.partitions) {
        // The file is compared with the manifest before it is opened, so a partition that differs
        // gets one row here and its tree is not walked.
        const std::string file_problem = partition_file_problem(index, p);
        if (!file_problem.empty()) {
            std::fprintf(mode.out, "problem\t%s: %s\n", p.file.c_str(), file_problem.c_str());
            problems++;
            continue;
        }
        std::unique_ptr<Index> tree = open_index(mode, index.path_of(p), walk_options(wait));
        if (tree == nullptr) {
            std::fprintf(mode.out, "problem\t%s: cannot be opened (see the message above)\n", p.file.c_str());
            problems++;
            continue;
        }
        // Declared outside the try block because the rows below still need it after the tree is
        // closed.
        CheckReport report;
        try {
            // A block too damaged to read throws. It is caught here so that the remaining
            // partitions are still checked; run_check has no such catch, and there the error ends
            // the run.
            report = tree->check_report();
        } catch (const Error& e) {
            tree->discard();  // as a failed tree is left: nothing written or printed
            // Trailing newlines and spaces are cut off, since the print adds its own newline and a
            // second one would leave an empty line among the rows.
            std::string text = e.what();
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            std::fprintf(mode.out, "problem\t%s: %s\n", p.file.c_str(), text.c_str());
            problems++;
            continue;
        }
        tree->close();
        for (const std::string& problem : report.problems)
            std::fprintf(mode.out, "problem\t%s: %s\n", p.file.c_str(), problem.c_str());
        problems += static_cast<long long>(report.problems.size());
        // The count is compared only for a tree whose structure is sound. A tree of 999 objects
        // against a manifest count of 1000 gets one problem row and no ok row.
        if (report.ok() && report.data_count != p.count) {
            std::fprintf(mode.out, "problem\t%s: holds %lld objects, the manifest says %lld\n", p.file.c_str(),
                         report.data_count, p.count);
            problems++;
            continue;
        }
        // A partition with structural problems has had its rows already; it gets no ok row and
        // stays out of the totals.
        if (!report.ok()) continue;
        std::fprintf(mode.out, "ok\t%s: height %d, data_count %lld, data_nodes %lld, internal_nodes %lld\n",
                     p.file.c_str(), report.height, report.data_count, report.data_nodes, report.internal_nodes);
        data += report.data_count;
        data_nodes += report.data_nodes;
        internal_nodes += report.internal_nodes;
    }
    // Totals over only some of the partitions would mislead, so they are left out once there is a
    // problem. The ok rows of sound partitions are already printed by then.
    if (problems > 0) return EXIT_FAILURE_RUN;
    std::fprintf(mode.out, "ok\tpartitions %zu\nok\tdata_count %lld\nok\tdata_nodes %lld\nok\tinternal_nodes %lld\n",
                 index.partitions.size(), data, data_nodes, internal_nodes);
    return EXIT_OK;
}

const char kFolderStatsEpilog[] =
    "\nTREE may be the folder of a partitioned index (quillon.dask): then one row per\n"
    "partition under the header \"partition<TAB>data_count<TAB>data_node_count<TAB>\n"
    "internal_node_count<TAB>height<TAB>problems\", and last the row \"total\" (the sums; the\n"
    "greatest height). A partition that cannot be opened ends the run with exit status 1.";

// Nothing is compared with the manifest here; it only supplies the list of partitions. Problems
// found in a tree are counted in the last column and do not change the exit status.
int stats_folder(ModeContext& mode, const std::string& folder, bool wait) {
    PartitionedFolder index;
    const int status = read_folder(mode, folder, index);
    if (status != kGoOn) return status;
    std::fprintf(mode.out, "partition\tdata_count\tdata_node_count\tinternal_node_count\theight\tproblems\n");
    // The sums are wider than the int counts of a single tree: three partitions of 1,000,000,000
    // objects make 3,000,000,000, more than a 32-bit int holds.
    long long data = 0, data_nodes = 0, internal_nodes = 0, problems = 0;
    int height = 0;
    for (const Partition& p : index.partitions) {
        std::unique_ptr<Index> tree = open_index(mode, index.path_of(p), walk_options(wait));
        // Rows printed so far remain, but the total row is missing, which tells a reader of the
        // output that the run was cut short.
        if (tree == nullptr) return EXIT_FAILURE_RUN;
        const IndexStats s = tree->stats();
        std::fprintf(mode.out, "%s\t%d\t%d\t%d\t%d\t%zu\n", p.file.c_str(), s.data_count, s.data_node_count,
                     s.internal_node_count, s.height, s.problems.size());
        data += s.data_count;
        data_nodes += s.data_node_count;
        internal_nodes += s.internal_node_count;
        problems += static_cast<long long>(s.problems.size());
        // Partitions are separate trees, so heights are not added: 3, 4 and 3 give 4.
        height = std::max(height, s.height);
        tree->close();
    }
    std::fprintf(mode.out, "total\t%lld\t%lld\t%lld\t%d\t%lld\n", data, data_nodes, internal_nodes, height, problems);
    return EXIT_OK;
}

}  // namespace

int run_check(ModeContext& mode, int argc, char** argv) {
    std::unique_ptr<Index> index;
    std::string tree_path;
    bool wait = false;
    const std::string epilog =
        std::string(
            "Prints a header \"status<TAB>detail\", then one row \"problem<TAB><text>\" per problem and\n"
            "exits 1, or rows \"ok<TAB>height H\", \"ok<TAB>data_count N\", \"ok<TAB>data_nodes N\",\n"
            "\"ok<TAB>internal_nodes N\" and exits 0. A block too damaged to read ends the run with\n"
            "a message on standard error and exit status 1.\n") +
        kFolderCheckEpilog;
    const int status = open_only(
        mode, argc, argv,
        "Walks the whole stored tree TREE and verifies its structure: levels, entry counts,\n"
        "exact covering rectangles, blocks reached once, the header's counts and flag.",
        epilog.c_str(), index, tree_path, wait);
    if (status == kFolder) return check_folder(mode, tree_path, wait);
    // What is left after this line is kGoOn, the one case in which index holds an open tree.
    if (status >= 0) return status;
    // The walk is done before the header is printed, so a run ended by an unreadable block leaves
    // no header or rows behind.
    const CheckReport report = index->check_report();
    index->close();
    std::fprintf(mode.out, "status\tdetail\n");
    if (!report.ok()) {
        for (const std::string& p : report.problems) std::fprintf(mode.out, "problem\t%s\n", p.c_str());
        return EXIT_FAILURE_RUN;
    }
    std::fprintf(mode.out, "ok\theight %d\nok\tdata_count %lld\nok\tdata_nodes %lld\nok\tinternal_nodes %lld\n",
                 report.height, report.data_count, report.data_nodes, report.internal_nodes);
    return EXIT_OK;
}

int run_stats(ModeContext& mode, int argc, char** argv) {
    std::unique_ptr<Index> index;
    std::string tree_path;
    bool wait = false;
    const std::string epilog =
        std::string(
            "Rows \"name<TAB>value\" under the header \"name<TAB>value\": dimension, block_length,\n"
            "capacity (entry slots per node), data_count, data_node_count, internal_node_count,\n"
            "root, root_is_data_node (0 or 1), height, then for each level L from 0 (the data\n"
            "nodes) up to the root level_L_nodes, level_L_entries and level_L_fill_percent\n"
            "(entries per node slot, in percent), and last problems (what check would report).\n") +
        kFolderStatsEpilog;
    const int status = open_only(
        mode, argc, argv, "Prints the header values and the node fill of the stored tree TREE.",
        epilog.c_str(), index, tree_path, wait);
    if (status == kFolder) return stats_folder(mode, tree_path, wait);
    if (status >= 0) return status;
    const IndexStats s = index->stats();
    std::FILE* out = mode.out;
    std::fprintf(out, "name\tvalue\n");
    std::fprintf(out, "dimension\t%d\n", s.dimension);
    std::fprintf(out, "block_length\t%d\n", s.block_length);
    std::fprintf(out, "capacity\t%d\n", s.capacity);
    std::fprintf(out, "data_count\t%d\n", s.data_count);
    std::fprintf(out, "data_node_count\t%d\n", s.data_node_count);
    std::fprintf(out, "internal_node_count\t%d\n", s.internal_node_count);
    std::fprintf(out, "root\t%d\n", s.root);
    std::fprintf(out, "root_is_data_node\t%d\n", s.root_is_data_node ? 1 : 0);
    std::fprintf(out, "height\t%d\n", s.height);
    // The two per-level lists are read with the same index and must be equally long; index 0 is
    // the level of the data nodes.
    for (std::size_t level = 0; level < s.nodes_per_level.size(); level++) {
        const long long nodes = s.nodes_per_level[level];
        // With a capacity of 50, 4 nodes holding 130 entries fill 100 * 130 / (4 * 50) = 65.00
        // percent. A level without nodes shows 0.00 instead of dividing by zero.
        const long long entries = s.entries_per_level[level];
        // From the counts, not from fill_per_level: 100 * (e / slots) may round otherwise
        // than 100 * e / slots in the last printed digit.
        const double fill = nodes > 0 ? 100.0 * static_cast<double>(entries) /
                                            (static_cast<double>(nodes) * s.capacity)
                                      : 0.0;
        std::fprintf(out, "level_%zu_nodes\t%lld\n", level, nodes);
        std::fprintf(out, "level_%zu_entries\t%lld\n", level, entries);
        std::fprintf(out, "level_%zu_fill_percent\t%.2f\n", level, fill);
    }
    // Only the number of problems is shown and the status stays EXIT_OK; run_check prints their
    // texts and fails.
    std::fprintf(out, "problems\t%zu\n", s.problems.size());
    index->close();
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
