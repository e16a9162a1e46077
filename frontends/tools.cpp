/*
 * Looks up the mode named by argv[0] in a table and runs it. tool_main() redirects standard output
 * first, then answers --help, and only then calls the mode's function, whose return value becomes
 * the exit status; an Error thrown by the mode becomes a message and status 1.
 */
#include "frontends/tools.h"

#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "frontends/tool_modes.h"

namespace quillon {

namespace {

struct ModeEntry {
    const char* name;
    const char* usage;
    int (*run)(const tool::ModeContext&, int, char**);
};

// is_tool_mode() and tool_main() both search this table, so a row is enough to make a mode known.
const ModeEntry MODES[] = {
    {"build", tool::BUILD_USAGE, tool::run_build},   {"insert", tool::INSERT_USAGE, tool::run_insert},
    {"delete", tool::DELETE_USAGE, tool::run_delete}, {"range", tool::RANGE_USAGE, tool::run_range},
    {"knn", tool::KNN_USAGE, tool::run_knn},          {"check", tool::CHECK_USAGE, tool::run_check},
    {"stats", tool::STATS_USAGE, tool::run_stats},
};

const ModeEntry* find_mode(const char* name) {
    for (const ModeEntry& m : MODES)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

}  // namespace

bool is_tool_mode(const char* name) { return name != nullptr && find_mode(name) != nullptr; }

int tool_main(int argc, char** argv) {
    const ModeEntry* m = argc > 0 ? find_mode(argv[0]) : nullptr;
    if (m == nullptr) {
        std::fprintf(stderr, "quillon: unknown mode '%s'\n", argc > 0 ? argv[0] : "");
        return tool::EXIT_USAGE;
    }
    // Has to outlive the mode context, which copies its out pointer.
    tool::ResultStream results;
    tool::ModeContext mode{m->name, m->usage, results.out};
    // Answered before the mode parses anything, so --help works without the required arguments.
    if (tool::wants_help(argc, argv)) {
        std::fputs(m->usage, results.out);
        return tool::EXIT_OK;
    }
    try {
        return m->run(mode, argc, argv);
    } catch (const Error& e) {
        // Printed while the result stream still holds standard output, so that a message
        // the index prints on standard output lands on the error stream with its lines.
        print_error(e);
        return tool::EXIT_FAILURE_RUN;
    }
}

}  // namespace quillon
