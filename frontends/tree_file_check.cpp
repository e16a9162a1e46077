/*
 * Checks files before they are used and returns the reason a file is unfit as text, empty when
 * nothing was found. The tree check goes from the file system to the header: it tests the stored
 * block length, block count, file size, node capacity and root in turn, and hands the header
 * values back only when they all pass.
 */
#include "frontends/tree_file_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontends/file_ptr.h"
#include "rtree/rt_node.h"
#include "storage/coding.h"

namespace quillon {

std::string unreadable_reason(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a directory";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return std::string();
}

// The checks the tree's own opening would end the process on, or trip over later.
// Each reason starts with ": ", to follow the file name.
std::string tree_file_problem(const std::string& path, TreeFileInfo& info) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string(": ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return ": not a regular file";
    // Writable too: the tree rewrites its header when it is closed.
    FilePtr f(std::fopen(path.c_str(), "rb+"));
    if (f == nullptr) return std::string(": ") + std::strerror(errno);
    // The last field read, the root, takes bytes 25 to 28, which makes 29 the shortest usable
    // header.
    unsigned char head[29];
    if (std::fread(head, 1, sizeof head, f.get()) != sizeof head) return ": too short for a tree file";
    const int block_length = get_i32(head);
    const int block_count = get_i32(head + 4);
    const int dimension = get_i32(head + 8);
    const int root = get_i32(head + 25);
    const long long size = static_cast<long long>(st.st_size);
    if (block_length < 29 || block_length > size)
        return ": not a tree file (stored block length " + std::to_string(block_length) + ")";
    if (block_count < 1) return ": not a tree file (" + std::to_string(block_count) + " node blocks)";
    // One block more than the node blocks, for the header: 10 blocks of 1024 bytes need 11 * 1024
    // = 11264. The product is formed in long long because two int factors can exceed 32 bits.
    const long long needed = (static_cast<long long>(block_count) + 1) * block_length;
    if (size < needed)
        return ": truncated (" + std::to_string(block_count) + " blocks of " + std::to_string(block_length) +
               " bytes need " + std::to_string(needed) + " bytes, the file has " + std::to_string(size) + ")";
    if (!capacity_supported(node_capacity(block_length, dimension)))
        return ": not a tree file (dimension " + std::to_string(dimension) + " with block length " +
               std::to_string(block_length) + ")";
    if (root < 0 || root >= block_count)
        return ": not a tree file (root block " + std::to_string(root) + " of " + std::to_string(block_count) + ")";
    // Filled only after the last check, so a rejected file leaves info untouched.
    info.block_length = block_length;
    info.block_count = block_count;
    info.dimension = dimension;
    return std::string();
}


}  // namespace quillon
