// The workload behind the program's entry point: moving-window queries answered by
// the best-first k-nearest search, costed by the page cache.
//
// window_workload() opens a stored two-dimensional tree with 1024-byte blocks behind
// a cache of cache_blocks blocks, runs at most five records of the query file, each
// a best-first search for the 20 objects whose relation to the moving window changes
// first, and prints "%d queries, average cost:%f\n" followed by the tree's statistics
// line. It owns everything it creates for the run and returns the exit status: 1 for a
// query file that cannot be opened or a malformed record, after the summary and release
// (see run_workload). Not thread-safe.
#pragma once

namespace quillon {

int window_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks);

}  // namespace quillon
