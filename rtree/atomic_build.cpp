#include "rtree/atomic_build.h"

#include <string>

#include "common/error.h"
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
        if (at == std::string::npos) throw naming_target(e, replacement.temp_path(), tree_file_name);
        text = text.substr(0, at) + "; " + tree_file_name + " is left as it was\n";
        throw Error(e.kind(), text, e.stdout_text());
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
