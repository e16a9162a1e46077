#include "modes/tree_file_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtree/tree_file_facts.h"
#include "storage/block_file.h"
#include "text/file_ptr.h"

namespace quillon {

std::string unreadable_reason(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a directory";
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return std::string();
}

// The file-system checks, then the tree's own reading of the format, so that the
// tree's opening meets no file it would refuse. Each reason starts with ": ", to
// follow the file name.
std::string tree_file_problem(const std::string& path, TreeFileInfo& info, bool wait) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string(": ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return ": not a regular file";
    if (FilePtr(std::fopen(path.c_str(), "rb")) == nullptr) return std::string(": ") + std::strerror(errno);
    // A tree a run left half-changed is judged as it will be opened: rolled back first.
    BlockFile::settle_journal(path.c_str(), wait);
    TreeFileFacts facts;
    const std::string problem = read_tree_file_facts(path, facts);
    if (!problem.empty()) return ": " + problem;
    info.block_length = facts.block_length;
    info.block_count = facts.block_count;
    info.dimension = facts.header.dimension;
    return std::string();
}

}  // namespace quillon
