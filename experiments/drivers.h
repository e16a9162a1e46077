// The experiment drivers: fixed experiments on trees with fixed file names, and the
// influence and range workloads.
//
// The fixed drivers name their files relative to the working directory
// ("./trees/clugau1m", "./trees/test", "./trees/dim5", "./trees/uniform" built from
// "../../ds/uniform.txt"). Those that query a tree give it a cache of 0 blocks, so
// every node read misses and the printed cost is the number of node reads (plus the
// simulated heap overflow accesses of the best-first searches); running one twice on
// an unchanged tree prints the same costs. A missing tree file fails through the
// block file's fatal error. Every driver that opens or builds a tree ends
// with the tree's statistics line, and releases what it created in reverse order.
//
// influence_workload() and range_workload() read the query workload format of
// window_workload() and share its run (workload_reader.h): same cache of
// cache_blocks blocks of 1024 bytes, same summary line, same handling of a missing
// query file and of malformed records. Not thread-safe.
#pragma once

namespace quillon {

void point_query_test();
void face_overtake_test();
void window_test();
void influence_test();
void build_uniform_tree();
void dim5_test();
// Both return the exit status, as window_workload() does.
int influence_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks);
int range_workload(const char* query_file_name, const char* tree_file_name, int cache_blocks);

}  // namespace quillon
