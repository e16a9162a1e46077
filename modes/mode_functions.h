// The scriptable modes, one function each (draw included). Each takes argv with argv[0] = the mode name,
// parses its own arguments (ArgParser, which also answers --help) and returns the exit
// status (0 done, 1 failed, 2 bad usage). tool_main() in modes.cpp sets up the result
// stream before calling them.
#pragma once

#include "modes/mode_context.h"
#include "quillon/options.h"
#include "storage/block_file.h"

namespace quillon {
namespace tool {

int run_build(ModeContext& mode, int argc, char** argv);
int run_insert(ModeContext& mode, int argc, char** argv);
int run_delete(ModeContext& mode, int argc, char** argv);
int run_range(ModeContext& mode, int argc, char** argv);
int run_knn(ModeContext& mode, int argc, char** argv);
int run_check(ModeContext& mode, int argc, char** argv);
int run_stats(ModeContext& mode, int argc, char** argv);
int run_draw(ModeContext& mode, int argc, char** argv);
int run_join(ModeContext& mode, int argc, char** argv);

// Limits of the numeric options: beyond them a run would not fit any sensible memory.
constexpr long long MAX_CACHE_BLOCKS = kMaxCacheBlocks;
constexpr long long MAX_BLOCK_LENGTH = kMaxBlockLength;
constexpr long long MAX_DIMENSION = 100000;

}  // namespace tool
}  // namespace quillon
