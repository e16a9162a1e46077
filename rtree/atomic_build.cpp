#include "rtree/atomic_build.h"

#include <string>

#include "common/error.h"
#include "storage/file_replacement.h"

namespace quillon {

std::unique_ptr<RTree> build_tree_file(const char* data_file_name, const char* tree_file_name, int block_length,
                                       Cache* cache, int dimension, const TreeOptions& options) {
    FileReplacement replacement(tree_file_name, options.wait);
    TreeOptions temp_options = options;
    temp_options.create_new = true;
    temp_options.create_mode = replacement.new_file_mode();
    std::unique_ptr<RTree> tree;
    try {
        tree.reset(new RTree(data_file_name, replacement.temp_path().c_str(), block_length, cache, dimension,
                             temp_options));
    } catch (const Error& e) {
        // The building constructor keeps the records before a malformed one in its file;
        // here that file is dropped, so the message says what the target holds instead.
        const std::string kept = "; the tree keeps the ";
        std::string text = e.stderr_text();
        std::size_t at = text.find(kept);
        if (at == std::string::npos) throw;
        text = text.substr(0, at) + "; " + tree_file_name + " is left as it was\n";
        throw Error(e.kind(), text, e.stdout_text());
    }
    tree->commit();
    replacement.commit(options.sync);
    tree->file_renamed(tree_file_name);
    return tree;
}

}  // namespace quillon
