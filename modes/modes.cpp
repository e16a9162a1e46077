/*
 * Looks a mode up by name in one table and runs its function with the output redirected around it.
 * tool_main() turns an Error thrown by the mode into messages and status 1, then checks that the
 * results could be written, and closes the run with finish_run() if the arguments had parsed.
 * is_tool_mode() and tool_mode_names() read the same table, so a new entry there reaches all of
 * them.
 */
#include "modes/modes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/error.h"
#include "modes/mode_functions.h"

namespace quillon {

namespace {

struct ModeEntry {
    const char* name;
    int (*run)(tool::ModeContext&, int, char**);
};

const ModeEntry MODES[] = {
    {"build", tool::run_build}, {"insert", tool::run_insert}, {"delete", tool::run_delete},
    {"range", tool::run_range}, {"knn", tool::run_knn},       {"check", tool::run_check},
    {"stats", tool::run_stats}, {"draw", tool::run_draw},   {"join", tool::run_join},
};

const ModeEntry* find_mode(const char* name) {
    for (const ModeEntry& m : MODES)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

}  // namespace

bool is_tool_mode(const char* name) { return name != nullptr && find_mode(name) != nullptr; }

std::vector<const char*> tool_mode_names() {
    std::vector<const char*> names;
    for (const ModeEntry& m : MODES) names.push_back(m.name);
    return names;
}

int tool_main(int argc, char** argv) {
    const ModeEntry* m = argc > 0 ? find_mode(argv[0]) : nullptr;
    if (m == nullptr) {
        std::fprintf(stderr, "quillon: unknown mode '%s'\n", argc > 0 ? argv[0] : "");
        return tool::EXIT_USAGE;
    }
    // Declared before mode, which points to it, and so destroyed after it.
    tool::ResultStream results;
    tool::ModeContext mode{m->name, results.out, &results};
    int status;
    try {
        status = m->run(mode, argc, argv);
    } catch (const Error& e) {
        // On the error stream, after the index's lines that were kept aside, in the order
        // the index printed them; then what the mode can add (which option helps).
        results.show_kept();
        std::fputs(e.stdout_text().c_str(), stderr);
        std::fputs(e.stderr_text().c_str(), stderr);
        // The kind must match: run_knn() leaves the default, capacity, so its advice about --heap
        // does not follow an unrelated error.
        if (!mode.failure_hint.empty() && e.kind() == mode.failure_hint_kind)
            std::fprintf(stderr, "quillon %s: %s\n", mode.name, mode.failure_hint.c_str());
        std::fflush(stderr);
        status = tool::EXIT_FAILURE_RUN;
    }
    // The results reached standard output, or the run failed.
    errno = 0;
    // Results may still sit in the buffer, so a full disk can show only at this flush. It comes
    // before finish_run() so that the summary and the statistics file carry the failure.
    if (std::fflush(results.out) != 0 || std::ferror(results.out)) {
        tool::report(mode, std::string("cannot write standard output: ") + std::strerror(errno != 0 ? errno : EIO));
        status = tool::EXIT_FAILURE_RUN;
    }
    if (mode.parsed) status = tool::finish_run(mode, status);
    return status;
}

}  // namespace quillon
