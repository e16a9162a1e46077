// The scriptable modes of the program: build, insert, delete, range, knn, check, stats.
#pragma once

namespace quillon {

// argv[0] is the mode name. Returns the exit status: 0 success, 1 failure, 2 bad usage.
int tool_main(int argc, char** argv);
// Whether name is one of the scriptable modes.
bool is_tool_mode(const char* name);

}  // namespace quillon
