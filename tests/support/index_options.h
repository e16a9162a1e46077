// Options for the index tests' trees, in one line.
#pragma once

#include "quillon/options.h"

namespace quillon {

// A new tree's options: block length and cache blocks.
inline Options new_tree(int block_length, int cache_blocks) {
    Options options;
    options.block_length = block_length;
    options.cache_blocks = cache_blocks;
    return options;
}

// A stored tree opened read-only with a cache of cache_blocks blocks.
inline Options read_only_tree(int cache_blocks) {
    Options options;
    options.cache_blocks = cache_blocks;
    options.read_only = true;
    return options;
}

}  // namespace quillon
