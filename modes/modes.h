// The scriptable modes of the program: build, insert, delete, range, knn, check, stats.
//
// Each mode prints its results on standard output as tab-separated lines under a header
// line; the index's own lines (block file version, build progress, the tree's statistics
// line) and every diagnostic go to the standard error stream. Exit status: 0 success,
// 1 failure (missing or damaged file, malformed record, problems found by check),
// 2 bad usage. `--help` prints a mode's usage on standard output.
#pragma once

#include <vector>

namespace quillon {

// argv[0] is the mode name. Returns the exit status: 0 success, 1 failure, 2 bad usage.
int tool_main(int argc, char** argv);
// Whether name is one of the scriptable modes.
bool is_tool_mode(const char* name);
// Their names, for the usage and for a did-you-mean.
std::vector<const char*> tool_mode_names();

}  // namespace quillon
