// The program `quillon`. Without arguments it runs the fixed moving-window workload;
// the first argument otherwise names a mode: the command shell, one of the experiment
// drivers, the generators, or a scriptable mode. Bad usage exits with status 2. A
// failure of the index ends the run here: its message is printed as the index has
// always printed it, and the program exits with status 1.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/error.h"
#include "frontends/command_shell.h"
#include "frontends/drivers.h"
#include "frontends/generate.h"
#include "frontends/tools.h"
#include "frontends/window_workload.h"

namespace {

// Dispatch in run_program does not read this text, so a mode added to kDrivers or kWorkloads can
// be run at once but stays undocumented until it is listed here too.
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
    "       quillon --help           this text\n";

// Prints to stderr, while --help sends the same text to stdout, so redirected output never mixes
// with a usage complaint. Returning the status lets callers write "return usage_error()".
int usage_error() {
    std::fputs(kUsage, stderr);
    return 2;
}

// A driver takes no arguments and returns nothing, so its run counts as status 0 unless an
// exception leaves it.
struct Driver {
    const char* name;
    void (*run)();
};

const Driver kDrivers[] = {
    {"point_query_test", quillon::point_query_test},     {"face_overtake_test", quillon::face_overtake_test},
    {"window_test", quillon::window_test},               {"influence_test", quillon::influence_test},
    {"build_uniform_tree", quillon::build_uniform_tree}, {"dim5_test", quillon::dim5_test},
};

// Unlike a driver, a workload returns an int, which run_program hands on as the exit status.
struct Workload {
    const char* name;
    int (*run)(const char*, const char*, int);
};

constexpr int kFailureStatus = 1;

const Workload kWorkloads[] = {
    {"window_workload", quillon::window_workload},
    {"influence_workload", quillon::influence_workload},
    {"range_workload", quillon::range_workload},
};

// A whole decimal argument in 0 .. INT_MAX.
bool parse_cache_blocks(const char* text, int& value) {
    // Without this test an empty argument would pass as 0, because strtol then leaves end at the
    // terminating null.
    if (*text == '\0') return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a failure
    // here.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // "250" gives 250; "250x" fails because end stops at the x. The INT_MAX test matters where
    // long is wider than int: 2147483648 fits the long but not the cast below. On failure value is
    // left untouched.
    if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

int run_program(int argc, char** argv) {
    if (argc < 2) return quillon::window_workload("../../../qs/gau/w2.txt", ".././trees/gau", 250);
    const char* mode = argv[1];
    if (std::strcmp(mode, "--help") == 0 || std::strcmp(mode, "-h") == 0 || std::strcmp(mode, "help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (std::strcmp(mode, "shell") == 0) {
        if (argc != 2) return usage_error();
        quillon::CommandShell shell;
        shell.run();
        return 0;
    }
    for (const Driver& d : kDrivers) {
        if (std::strcmp(mode, d.name) == 0) {
            if (argc != 2) return usage_error();
            d.run();
            return 0;
        }
    }
    for (const Workload& w : kWorkloads) {
        if (std::strcmp(mode, w.name) == 0) {
            int cache_blocks = 0;
            // The argc test must come first, since argv[4] exists only when all three operands
            // were given.
            if (argc != 5 || !parse_cache_blocks(argv[4], cache_blocks)) return usage_error();
            return w.run(argv[2], argv[3], cache_blocks);
        }
    }
    // Dropping the program name makes the mode word argv[0] of the callee: "quillon generate data"
    // arrives as argc 2 with argv[0] "generate".
    if (std::strcmp(mode, "generate") == 0) return quillon::generate_main(argc - 1, argv + 1);
    if (quillon::is_tool_mode(mode)) return quillon::tool_main(argc - 1, argv + 1);
    return usage_error();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_program(argc, argv);
    } catch (const quillon::Error& e) {
        quillon::print_error(e);
        return kFailureStatus;
    }
}
