/*
 * Passes the query file, tree file and cache size of each workload mode to its driver and returns
 * 0 once the driver comes back.
 */
#include "frontends/workload_modes.h"

#include "frontends/drivers.h"
#include "frontends/window_workload.h"

namespace quillon {

int entry_point_workload() {
    // Both relative paths are resolved against the working directory, so the files found depend on
    // where the program is started.
    window_workload("../../../qs/gau/w2.txt", ".././trees/gau", 250);
    return 0;
}

int window_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    window_workload(query_file_name, tree_file_name, cache_blocks);
    return 0;
}

int influence_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    influence_workload(query_file_name, tree_file_name, cache_blocks);
    return 0;
}

int range_workload_mode(const char* query_file_name, const char* tree_file_name, int cache_blocks) {
    range_workload(query_file_name, tree_file_name, cache_blocks);
    return 0;
}

}  // namespace quillon
