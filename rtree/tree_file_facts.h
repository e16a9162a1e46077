// read_tree_file_facts: what a tree file's block-file prefix and tree header say, read
// without opening the tree, so that a front end can look before it opens and never
// decodes a format itself.
//
// It opens the file for reading only, prints, writes and throws nothing, and checks
// what the tree's opening needs: a prefix and header record that are there, a block
// length that holds the header record, at least one node block, a file as long as its
// blocks, a dimension the block length can serve, the root inside the file and
// possible counts (no more nodes than blocks, no more objects than the data nodes hold).
// Node blocks are not read.
#pragma once

#include <string>

#include "rtree/tree_header.h"

namespace quillon {

struct TreeFileFacts {
    long long file_size = 0;
    int block_length = 0;
    int block_count = 0;
    TreeHeader header;
};

// Empty when the file passes; otherwise why not, as a phrase for "cannot open tree file
// PATH: ..." ("truncated (...)", "not a tree file (...)", or the system's reason when
// it cannot be read). facts holds what could be read.
std::string read_tree_file_facts(const std::string& path, TreeFileFacts& facts);

}  // namespace quillon
