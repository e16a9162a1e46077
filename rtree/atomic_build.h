// Atomic building of a tree file: the tree is built from a text data-set file under a
// temporary name in the target's folder, committed (synced unless the options say not
// to) and renamed over the target only when it is complete. A build that stops half-way
// (a malformed record included) leaves the target as it was: no file, or the file that
// was there. An existing target is replaced. The returned tree is open for update under
// the target's name, its cache (not owned) still holding what the build left in it.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "rtree/rtree.h"

namespace quillon {

std::unique_ptr<RTree> build_tree_file(const char* data_file_name, const char* tree_file_name, int block_length,
                                       Cache* cache, int dimension, const TreeOptions& options = TreeOptions(),
                                       const BuildProgress& progress = BuildProgress());

}  // namespace quillon
