// The program's workload modes and its entry point, as the command line runs them.
//
// entry_point_workload() is the program without arguments: the moving-window workload
// on its fixed files. The *_workload_mode() functions are `quillon window_workload`,
// `influence_workload` and `range_workload` on the files and cache size given. Each
// returns the process's exit status. Not thread-safe.
#pragma once

namespace quillon {

int entry_point_workload();
int window_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks);
int influence_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks);
int range_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks);

}  // namespace quillon
