// The scriptable modes, one function each, with their usage texts. Each takes argv with
// argv[0] = the mode name and returns the exit status (0 done, 1 failed, 2 bad usage).
// tool_main() in tools.cpp sets up the result stream and answers --help before calling them.
#pragma once

#include "frontends/tool_common.h"

namespace quillon {
namespace tool {

extern const char BUILD_USAGE[];
extern const char INSERT_USAGE[];
extern const char DELETE_USAGE[];
extern const char RANGE_USAGE[];
extern const char KNN_USAGE[];
extern const char CHECK_USAGE[];
extern const char STATS_USAGE[];

int run_build(const ModeContext& mode, int argc, char** argv);
int run_insert(const ModeContext& mode, int argc, char** argv);
int run_delete(const ModeContext& mode, int argc, char** argv);
int run_range(const ModeContext& mode, int argc, char** argv);
int run_knn(const ModeContext& mode, int argc, char** argv);
int run_check(const ModeContext& mode, int argc, char** argv);
int run_stats(const ModeContext& mode, int argc, char** argv);

// Limits of the numeric options: beyond them a run would not fit any sensible memory.
constexpr long long MAX_CACHE_BLOCKS = 10000000;
constexpr long long MAX_BLOCK_LENGTH = kMaxBlockLength;
constexpr long long MAX_DIMENSION = 100000;

}  // namespace tool
}  // namespace quillon
