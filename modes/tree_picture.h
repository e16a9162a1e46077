// TreePicture: an SVG picture of a stored tree, for `quillon draw`.
//
// The picture shows the data rectangles and the node rectangles of every level in their
// own colour, in the first two dimensions of the tree (said on the picture when it has
// more), with axes in data coordinates and a legend of level, node count and mean fill.
// A 1-d tree is drawn as intervals on one axis: one band per level and one for the data,
// overlapping intervals in rows of their own. Points, segments and other rectangles
// thinner than a few pixels get a minimum mark, so every drawn object can be seen.
// A large tree keeps its picture small: every node is drawn, but of the data rectangles
// (of those that meet the window, with one) only an evenly spaced sample of at most
// max_objects; the legend says when it shows a sample. Reads every node once through the
// tree (and, with a window and a sample, the nodes that meet it once more, to count what
// is in view); changes nothing. Not thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "rtree/rtree.h"

namespace quillon {

struct PictureOptions {
    int level = -1;               // draw the node rectangles of this level only; -1: every level
    bool has_window = false;      // draw only what meets the window, and zoom to it
    float window[4] = {0, 0, 0, 0};  // x0 x1 y0 y1 (a 1-d tree uses x0 x1 only)
    long long max_objects = 20000;   // < 0: every object
    std::string title;            // the tree's name, for the caption
};

struct PictureCounts {
    std::vector<long long> nodes_per_level;    // drawn, index = level
    long long objects = 0;                     // data rectangles in the tree (or window)
    long long objects_drawn = 0;
};

// Writes the picture to out. Requires: the tree is idle.
PictureCounts write_tree_picture(RTree& tree, const PictureOptions& options, std::FILE* out);

// Tick positions for an axis over [lo, hi]: the multiples of one round step (1, 2 or 5
// times a power of ten) that lie inside, about five of them; step receives the step.
std::vector<double> round_ticks(double lo, double hi, double& step);
// The ticks' labels: no more decimals than the step needs, no exponent for usual values.
std::vector<std::string> tick_labels(const std::vector<double>& ticks, double step);

}  // namespace quillon
