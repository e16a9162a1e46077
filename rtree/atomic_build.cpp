#include "rtree/atomic_build.h"

#include <string>

#include "quillon/error.h"
#include "storage/file_replacement.h"

namespace quillon {

std::unique_ptr<RTree> build_tree_file(const char* data_file_name, const char* tree_file_name, int block_length,
                                       Cache* cache, int dimension, const TreeOptions& options,
                                       const BuildProgress& progress) {
    FileReplacement replacement(tree_file_name, options.wait);
    TreeOptions temp_options = options;
    temp_options.create_new = true;
    temp_options.create_mode = replacement.new_file_mode();
    // Until the rename nobody opens it, and a failed build removes it: no journal.
    temp_options.unseen_until_commit = true;
    // Messages name the file the user asked for, not its temporary name.
    temp_options.shown_name = tree_file_name;
    // The temporary file, with the records before a malformed one, is dropped: the
    // message says that the target is left as it was.
    std::unique_ptr<RTree> tree(new RTree(data_file_name, replacement.temp_path().c_str(), block_length, cache,
                                          dimension, temp_options, progress, tree_file_name));
    tree->commit();
    replacement.commit(options.sync);
    tree->file_renamed(tree_file_name);
    return tree;
}

}  // namespace quillon
