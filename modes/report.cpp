// The read-only modes: check (structure verification) and stats (header and node fill).
#include <string>

#include "modes/mode_functions.h"
#include "rtree/tree_check.h"

namespace quillon {
namespace tool {

namespace {

// Parses the arguments; -1 to go on, else the exit status.
int open_only(ModeContext& mode, int argc, char** argv, const char* summary, const char* epilog,
              OpenTree& open) {
    std::string tree_path;
    bool wait = false;
    ArgParser args(command_of(mode), summary);
    args.positional("TREE", tree_path, "the stored tree");
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog(epilog);
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    if (!open_tree(mode, tree_path, -1, open, reader_options(wait))) return EXIT_FAILURE_RUN;
    return -1;
}

}  // namespace

int run_check(ModeContext& mode, int argc, char** argv) {
    OpenTree open;
    const int status = open_only(
        mode, argc, argv,
        "Walks the whole stored tree TREE and verifies its structure: levels, entry counts,\n"
        "exact covering rectangles, blocks reached once, the header's counts and flag.",
        "Prints a header \"status<TAB>detail\", then one row \"problem<TAB><text>\" per problem and\n"
        "exits 1, or rows \"ok<TAB>height H\", \"ok<TAB>data_count N\", \"ok<TAB>data_nodes N\",\n"
        "\"ok<TAB>internal_nodes N\" and exits 0. A block too damaged to read ends the run with\n"
        "a message on standard error and exit status 1.",
        open);
    if (status >= 0) return status;
    TreeReport report = check_tree(*open.tree);
    open.close();
    std::fprintf(mode.out, "status\tdetail\n");
    if (!report.ok()) {
        for (const std::string& p : report.problems) std::fprintf(mode.out, "problem\t%s\n", p.c_str());
        return EXIT_FAILURE_RUN;
    }
    std::fprintf(mode.out, "ok\theight %d\nok\tdata_count %lld\nok\tdata_nodes %lld\nok\tinternal_nodes %lld\n",
                 report.height, report.data_entries, report.data_nodes, report.internal_nodes);
    return EXIT_OK;
}

int run_stats(ModeContext& mode, int argc, char** argv) {
    OpenTree open;
    const int status = open_only(
        mode, argc, argv, "Prints the header values and the node fill of the stored tree TREE.",
        "Rows \"name<TAB>value\" under the header \"name<TAB>value\": dimension, block_length,\n"
        "capacity (entry slots per node), data_count, data_node_count, internal_node_count,\n"
        "root, root_is_data_node (0 or 1), height, then for each level L from 0 (the data\n"
        "nodes) up to the root level_L_nodes, level_L_entries and level_L_fill_percent\n"
        "(entries per node slot, in percent), and last problems (what check would report).",
        open);
    if (status >= 0) return status;
    RTree& tree = *open.tree;
    TreeReport report = check_tree(tree);
    std::FILE* out = mode.out;
    std::fprintf(out, "name\tvalue\n");
    std::fprintf(out, "dimension\t%d\n", tree.dimension);
    std::fprintf(out, "block_length\t%d\n", tree.get_block_length());
    std::fprintf(out, "capacity\t%d\n", tree.get_capacity());
    std::fprintf(out, "data_count\t%d\n", tree.data_count);
    std::fprintf(out, "data_node_count\t%d\n", tree.data_node_count);
    std::fprintf(out, "internal_node_count\t%d\n", tree.internal_node_count);
    std::fprintf(out, "root\t%d\n", tree.root);
    std::fprintf(out, "root_is_data_node\t%d\n", tree.root_is_data_node ? 1 : 0);
    std::fprintf(out, "height\t%d\n", report.height);
    for (std::size_t level = 0; level < report.nodes_per_level.size(); level++) {
        const long long nodes = report.nodes_per_level[level];
        const long long entries = report.entries_per_level[level];
        const double fill = nodes > 0 ? 100.0 * static_cast<double>(entries) /
                                            (static_cast<double>(nodes) * report.capacity)
                                      : 0.0;
        std::fprintf(out, "level_%zu_nodes\t%lld\n", level, nodes);
        std::fprintf(out, "level_%zu_entries\t%lld\n", level, entries);
        std::fprintf(out, "level_%zu_fill_percent\t%.2f\n", level, fill);
    }
    std::fprintf(out, "problems\t%zu\n", report.problems.size());
    open.close();
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
