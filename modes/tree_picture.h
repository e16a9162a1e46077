// TreePicture: an SVG picture of a stored tree, for `quillon draw`.
//
// The picture shows the data rectangles and the node rectangles of every level in their
// own colour, in the first two dimensions of the tree (said on the picture when it has
// more), with axes in data coordinates and a legend of level, node count and mean fill.
// A large tree keeps its picture small: every node is drawn, but of the data rectangles
// only an evenly spaced sample of at most max_objects (the legend says how many). Reads every
// node once through the tree; changes nothing. Not thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "rtree/rtree.h"

namespace quillon {

struct PictureOptions {
    int level = -1;               // draw the node rectangles of this level only; -1: every level
    bool has_window = false;      // draw only what meets the window, and zoom to it
    float window[4] = {0, 0, 0, 0};  // x0 x1 y0 y1
    long long max_objects = 20000;
    std::string title;            // the tree's name, for the caption
};

struct PictureCounts {
    std::vector<long long> nodes_per_level;    // drawn, index = level
    long long objects = 0;                     // data rectangles in the tree (or window)
    long long objects_drawn = 0;
};

// Writes the picture to out. Requires: the tree is idle.
PictureCounts write_tree_picture(RTree& tree, const PictureOptions& options, std::FILE* out);

}  // namespace quillon
