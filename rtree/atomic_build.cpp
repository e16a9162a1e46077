#include "rtree/atomic_build.h"

#include "storage/file_replacement.h"

namespace quillon {

std::unique_ptr<RTree> build_tree_file(const char* data_file_name, const char* tree_file_name, int block_length,
                                       Cache* cache, int dimension, const TreeOptions& options) {
    FileReplacement replacement(tree_file_name, options.wait);
    std::unique_ptr<RTree> tree(
        new RTree(data_file_name, replacement.temp_path().c_str(), block_length, cache, dimension, options));
    tree->commit();
    replacement.commit(options.sync);
    tree->file_renamed(tree_file_name);
    return tree;
}

}  // namespace quillon
