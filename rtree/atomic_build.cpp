#include "rtree/atomic_build.h"

#include <string>

#include "quillon/error.h"
#include "storage/file_replacement.h"

namespace quillon {

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

Error naming_target(const Error& e, const std::string& temp_path, const std::string& target) {
    return Error(e.kind(), replaced(e.stderr_text(), temp_path, target), replaced(e.stdout_text(), temp_path, target));
}

std::unique_ptr<RTree> build_tree_file(const char* data_file_name, const char* tree_file_name, int block_length,
                                       Cache* cache, int dimension, const TreeOptions& options,
                                       const BuildProgress& progress) {
    FileReplacement replacement(tree_file_name, options.wait);
    TreeOptions temp_options = options;
    temp_options.create_new = true;
    temp_options.create_mode = replacement.new_file_mode();
    std::unique_ptr<RTree> tree;
    try {
        // The temporary file, with the records before a malformed one, is dropped: the
        // message says that the target is left as it was.
        tree.reset(new RTree(data_file_name, replacement.temp_path().c_str(), block_length, cache, dimension,
                             temp_options, progress, tree_file_name));
    } catch (const Error& e) {
        throw naming_target(e, replacement.temp_path(), tree_file_name);
    }
    try {
        tree->commit();
        replacement.commit(options.sync);
    } catch (const Error& e) {
        throw naming_target(e, replacement.temp_path(), tree_file_name);
    }
    tree->file_renamed(tree_file_name);
    return tree;
}

}  // namespace quillon
