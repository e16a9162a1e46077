// The program's mode table: the command shell, the experiment drivers, the workload
// modes, the generators and the scriptable modes, each found by its name.
#include "cli/program.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/arg_parser.h"
#include "common/error.h"
#include "common/report_lines.h"
#include "experiments/drivers.h"
#include "experiments/workload_modes.h"
#include "generate/generate.h"
#include "modes/modes.h"
#include "modes/tree_file_check.h"
#include "quillon/version.h"
#include "shell/command_shell.h"

#include "quillon_commit.h"  // QUILLON_COMMIT, written at build time

namespace {

const char kUsage[] =
    "usage: quillon                  run the moving-window workload\n"
    "                                (../../../qs/gau/w2.txt on .././trees/gau, 250 cache blocks)\n"
    "       quillon shell            interactive command shell\n"
    "       quillon DRIVER           one experiment driver: point_query_test, face_overtake_test,\n"
    "                                window_test, influence_test, build_uniform_tree, dim5_test\n"
    "       quillon window_workload QUERY_FILE TREE_FILE CACHE_BLOCKS\n"
    "                                the moving-window workload on other files and cache sizes\n"
    "       quillon influence_workload QUERY_FILE TREE_FILE CACHE_BLOCKS\n"
    "       quillon range_workload QUERY_FILE TREE_FILE CACHE_BLOCKS\n"
    "       quillon generate ...     data-set and workload generators (quillon generate --help)\n"
    "       quillon MODE ...         scriptable modes: build, insert, delete, range, knn, check, stats\n"
    "       quillon join A B         every pair of objects of two trees that meet\n"
    "       quillon draw TREE -o FILE.svg   a picture of a tree\n"
    "       quillon MODE --help      what a mode does and takes\n"
    "       quillon --help           this text\n"
    "       quillon --version, -V    the program's version and the commit it was built from\n";

struct Driver {
    const char* name;
    const char* summary;
    void (*run)();
    const char* tree;  // the tree it opens, or null
    int dimension;     // the tree's dimension it needs
};

const Driver kDrivers[] = {
    {"point_query_test",
     "Memory-bounded best-first search for the object nearest to (5000, 5000) in\n"
     "./trees/clugau1m (2-d), heap of 150, no cache; prints cost:N.",
     quillon::point_query_test, "./trees/clugau1m", 2},
    {"face_overtake_test",
     "The overtake time of a fixed member, rectangle and moving point; prints 0.000000.",
     quillon::face_overtake_test, nullptr, 0},
    {"window_test",
     "Depth-first search for the 20000 earliest changes of a moving window in\n"
     "./trees/test (2-d), then the window query of the same rectangle, no cache.",
     quillon::window_test, "./trees/test", 2},
    {"influence_test",
     "The nearest object to a moving point in ./trees/test (2-d), then the first object\n"
     "to become as close, by best-first, depth-first and memory-bounded search.",
     quillon::influence_test, "./trees/test", 2},
    {"build_uniform_tree",
     "Builds ./trees/uniform from ../../ds/uniform.txt (2-d, 1024-byte blocks, no cache).",
     quillon::build_uniform_tree, nullptr, 0},
    {"dim5_test",
     "Memory-bounded search for the 2000 objects nearest to (5000, ..., 5000) in\n"
     "./trees/dim5 (5-d), heap of 300, no cache; prints cost:N.",
     quillon::dim5_test, "./trees/dim5", 5},
};

struct Workload {
    const char* name;
    const char* summary;
    int (*run)(const char*, const char*, int);
};

const Workload kWorkloads[] = {
    {"window_workload",
     "For each of at most 5 records of QUERY_FILE (an id, then 4*d numbers: the window\n"
     "and the velocities of its edges, d the tree's dimension), a best-first search for\n"
     "the 20 earliest changes; prints \"N queries, average cost:X\".",
     quillon::window_workload_mode},
    {"influence_workload",
     "For each of at most 50 records of QUERY_FILE (an id, then x x y y vx vx vy vy) on a\n"
     "2-d tree, a depth-first 10-nearest search for the point, then a best-first influence\n"
     "search against those 10; prints \"N queries, average cost:X\".",
     quillon::influence_workload_mode},
    {"range_workload",
     "One window query per record of QUERY_FILE (an id, then 2*d numbers, low and high per\n"
     "dimension of the tree, or 4*d numbers of a moving window, whose window is used);\n"
     "prints \"N queries, average cost:X\".",
     quillon::range_workload_mode},
};

const char kRunnerHint[] = "(run the experiment runner first, or run from the folder where the tree is)";

// The fixed files a driver needs, checked before it opens them: a missing file is
// named instead of ending in the block file, a tree of another dimension is refused
// instead of being searched with a query of the wrong size. A file that exists but is
// damaged is left to the index, whose own message follows.
bool fixed_files_ready(const Driver& d) {
    if (std::strcmp(d.name, "build_uniform_tree") == 0) {
        const char* data = "../../ds/uniform.txt";
        std::string reason = quillon::unreadable_reason(data);
        if (!reason.empty()) {
            std::fprintf(stderr, "cannot open data file %s: %s (run the experiment runner first, or run from the "
                                 "folder where ../../ds/uniform.txt is)\n",
                         data, reason.c_str());
            return false;
        }
        if (::access("./trees", W_OK | X_OK) != 0) {
            std::fprintf(stderr, "cannot create tree file ./trees/uniform: ./trees: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }
    if (d.tree == nullptr) return true;
    std::string reason = quillon::unreadable_reason(d.tree);
    if (!reason.empty()) {
        std::fprintf(stderr, "cannot open tree file %s: %s %s\n", d.tree, reason.c_str(), kRunnerHint);
        return false;
    }
    quillon::TreeFileInfo info;
    if (quillon::tree_file_problem(d.tree, info).empty() && info.dimension != d.dimension) {
        std::fprintf(stderr, "tree file %s is %d-d; %s needs a %d-d tree\n", d.tree, info.dimension, d.name,
                     d.dimension);
        return false;
    }
    return true;
}

// The modes, each run as run(argc, argv) with argv[0] its name; each returns the exit status.
int run_shell(int argc, char** argv) {
    int status = quillon::kExitOk;
    quillon::ArgParser args(std::string("quillon ") + argv[0],
                            "The interactive command shell: BUILD, LOAD, QRYSNGL, NNSNGL, FLUSH,\n"
                            "FREE, EXIT, one command per line on standard input.");
    if (!args.parse(argc, argv, status)) return status;
    quillon::CommandShell shell;
    shell.run();
    return quillon::kExitOk;
}

template <int I>
int run_driver(int argc, char** argv) {
    const Driver& d = kDrivers[I];
    int status = quillon::kExitOk;
    quillon::ArgParser args(std::string("quillon ") + argv[0], d.summary);
    args.epilog("File names are relative to the current directory; every opened or built tree\n"
                "ends with its statistics line.");
    if (!args.parse(argc, argv, status)) return status;
    if (!fixed_files_ready(d)) return quillon::kExitFailure;
    d.run();
    return quillon::kExitOk;
}

template <int I>
int run_workload(int argc, char** argv) {
    const Workload& w = kWorkloads[I];
    int status = quillon::kExitOk;
    std::string query_file, tree_file;
    int cache_blocks = 0;
    quillon::ArgParser args(std::string("quillon ") + argv[0], w.summary);
    args.positional("QUERY_FILE", query_file, "the query workload file, one record per line")
        .positional("TREE_FILE", tree_file, "the stored tree")
        .positional("CACHE_BLOCKS", cache_blocks, 0, 2147483647, "page cache of that many 1024-byte blocks");
    if (!args.parse(argc, argv, status)) return status;
    return w.run(query_file.c_str(), tree_file.c_str(), cache_blocks);
}

struct Mode {
    const char* name;
    int (*run)(int argc, char** argv);
};

// Every mode but the scriptable ones, which modes/ finds by name (tool_main).
const Mode kModes[] = {
    {"shell", run_shell},
    {kDrivers[0].name, run_driver<0>},
    {kDrivers[1].name, run_driver<1>},
    {kDrivers[2].name, run_driver<2>},
    {kDrivers[3].name, run_driver<3>},
    {kDrivers[4].name, run_driver<4>},
    {kDrivers[5].name, run_driver<5>},
    {kWorkloads[0].name, run_workload<0>},
    {kWorkloads[1].name, run_workload<1>},
    {kWorkloads[2].name, run_workload<2>},
    {"generate", quillon::generate_main},
};
static_assert(sizeof kDrivers / sizeof kDrivers[0] == 6, "every driver has its entry in kModes");
static_assert(sizeof kWorkloads / sizeof kWorkloads[0] == 3, "every workload has its entry in kModes");

int unknown_mode(const char* mode) {
    // In this order: among equally close names the first is suggested.
    std::vector<std::string> names = {"shell", "generate", "help", "--help", "--version"};
    for (const Mode& m : kModes)
        if (std::strcmp(m.name, "shell") != 0 && std::strcmp(m.name, "generate") != 0) names.push_back(m.name);
    for (const char* m : quillon::tool_mode_names()) names.push_back(m);
    const std::string meant = quillon::closest_word(mode, names);
    std::fprintf(stderr, "quillon: unknown %s '%s'%s\n\n%s", mode[0] == '-' ? "option" : "mode", mode,
                 meant.empty() ? "" : ("; did you mean " + meant + "?").c_str(), kUsage);
    return quillon::kExitUsage;
}

int dispatch(int argc, char** argv) {
    if (argc < 2) return quillon::entry_point_workload();
    const char* mode = argv[1];
    if (std::strcmp(mode, "--help") == 0 || std::strcmp(mode, "-h") == 0 || std::strcmp(mode, "help") == 0) {
        std::fputs(kUsage, stdout);
        return quillon::kExitOk;
    }
    if (std::strcmp(mode, "--version") == 0 || std::strcmp(mode, "-V") == 0) {
        std::printf("quillon %s (commit %s)\n", quillon::version(), QUILLON_COMMIT);
        return quillon::kExitOk;
    }
    for (const Mode& m : kModes)
        if (std::strcmp(mode, m.name) == 0) return m.run(argc - 1, argv + 1);
    if (quillon::is_tool_mode(mode)) return quillon::tool_main(argc - 1, argv + 1);
    return unknown_mode(mode);
}

}  // namespace

namespace quillon {

int run_program(int argc, char** argv) {
    // Beyond a file-size limit (ulimit -f) a write then fails with EFBIG and is reported
    // as every failed write is, instead of the signal ending the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // The index's own lines (the block file's version line, the tree's statistics line)
    // belong to the program's output.
    set_report_stream(stdout);
    int status;
    try {
        status = dispatch(argc, argv);
    } catch (const Error& e) {
        print_error(e);
        status = kExitFailure;
    }
    // Output that never reached its file makes a run that succeeded a failure. (A run
    // that failed has said why already.) The reason is known when this flush fails;
    // an earlier failed write left only the stream's error mark.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    if ((!flushed || std::ferror(stdout)) && status == kExitOk) {
        std::fprintf(stderr, "quillon: cannot write standard output: %s\n",
                     !flushed && err != 0 ? std::strerror(err) : "an earlier write failed");
        status = kExitFailure;
    }
    return status;
}

}  // namespace quillon
