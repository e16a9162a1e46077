#include "modes/tree_picture.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "rtree/rt_node.h"

namespace quillon {

namespace {

struct Rect {
    float x0, x1, y0, y1;
};

struct Level {
    std::vector<Rect> nodes;
    long long entries = 0;
    long long node_count = 0;  // every node of the level, drawn or not
};

// One colour per level, from the data nodes up; they repeat on very tall trees.
const char* const kLevelColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2"};
constexpr int kColours = sizeof kLevelColours / sizeof kLevelColours[0];
const char kDataColour[] = "#7f7f7f";

constexpr double kPlot = 720.0;   // the plot's side in pixels
constexpr double kLeft = 86.0;    // room for the y labels
constexpr double kTop = 40.0;     // room for the caption
constexpr double kLegendWidth = 340.0;
constexpr double kBottom = 50.0;  // room for the x labels

bool meets(const Rect& r, const float* w) { return r.x0 <= w[1] && w[0] <= r.x1 && r.y0 <= w[3] && w[2] <= r.y1; }

Rect rect_of(const float* mbr) { return Rect{mbr[0], mbr[1], mbr[2], mbr[3]}; }

// Text safe inside an SVG element.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// A readable tick value: up to 6 significant digits, no exponent for usual spaces.
std::string tick_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

class Canvas {
public:
    Canvas(std::FILE* out, double x0, double x1, double y0, double y1) : out_(out) {
        // Equal scale on both axes, so squares stay squares; the shorter side is centred.
        double span = std::max(x1 - x0, y1 - y0);
        if (!(span > 0)) span = 1.0;
        scale_ = kPlot / span;
        span_ = span;
        x0_ = x0 - (span - (x1 - x0)) / 2;
        y0_ = y0 - (span - (y1 - y0)) / 2;
    }
    double px(double x) const { return kLeft + (x - x0_) * scale_; }
    double py(double y) const { return kTop + kPlot - (y - y0_) * scale_; }
    double data_span() const { return span_; }
    double x0() const { return x0_; }
    double y0() const { return y0_; }

    void rect(const Rect& r) const {
        const double w = std::max(0.0, (static_cast<double>(r.x1) - r.x0) * scale_);
        const double h = std::max(0.0, (static_cast<double>(r.y1) - r.y0) * scale_);
        std::fprintf(out_, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", px(r.x0), py(r.y1), w, h);
    }

private:
    std::FILE* out_;
    double x0_ = 0, y0_ = 0;
    double scale_ = 1.0;
    double span_ = 1.0;
};

}  // namespace

PictureCounts write_tree_picture(RTree& tree, const PictureOptions& o, std::FILE* out) {
    const int capacity = tree.get_capacity();
    std::vector<Level> levels;
    std::vector<Rect> objects;
    PictureCounts counts;
    // Evenly spaced sample: every stride-th data rectangle.
    const long long total = std::max<long long>(tree.data_count, 0);
    const long long stride = o.max_objects > 0 && total > o.max_objects ? (total + o.max_objects - 1) / o.max_objects : 1;
    long long seen = 0;
    bool have_bounds = false;
    Rect bounds{0, 0, 0, 0};

    // Depth first from the root; each stacked node carries its rectangle from its parent.
    struct Pending {
        int block;
        int level;
        Rect rect;
        bool has_rect;
    };
    std::vector<Pending> stack;
    std::unique_ptr<RTNode> root = tree.read_node(tree.root);
    const int height = root->level + 1;
    levels.resize(static_cast<std::size_t>(height));
    stack.push_back(Pending{tree.root, root->level, Rect{0, 0, 0, 0}, false});
    root.reset();
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        std::unique_ptr<RTNode> node = tree.read_node(p.block, p.level);
        Level& level = levels[static_cast<std::size_t>(p.level)];
        level.node_count++;
        level.entries += node->entry_count;
        Rect r = p.rect;
        if (!p.has_rect && node->entry_count > 0) {
            std::unique_ptr<float[]> mbr = node->get_mbr();
            r = rect_of(mbr.get());
        }
        if (!p.has_rect && node->entry_count > 0) {
            bounds = r;
            have_bounds = true;
        }
        const bool drawn_level = o.level < 0 || o.level == p.level;
        if (drawn_level && (p.has_rect || node->entry_count > 0) && (!o.has_window || meets(r, o.window)))
            level.nodes.push_back(r);
        for (int i = node->entry_count - 1; i >= 0; --i) {
            const Entry& e = node->entries[i];
            const Rect er = rect_of(e.mbr);
            if (p.level == 0) {
                if (o.has_window && !meets(er, o.window)) continue;
                counts.objects++;
                if (seen++ % stride == 0) objects.push_back(er);
            } else {
                stack.push_back(Pending{e.child, p.level - 1, er, true});
            }
        }
    }

    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    if (o.has_window) {
        x0 = o.window[0], x1 = o.window[1], y0 = o.window[2], y1 = o.window[3];
    } else if (have_bounds) {
        x0 = bounds.x0, x1 = bounds.x1, y0 = bounds.y0, y1 = bounds.y1;
    }
    Canvas canvas(out, x0, x1, y0, y1);
    const double width = kLeft + kPlot + 30 + kLegendWidth;
    const double height_px = kTop + kPlot + kBottom;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                 "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width, height_px, width, height_px);
    std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::string caption = o.title + ": " + std::to_string(tree.dimension) + "-d, " + std::to_string(tree.data_count) +
                          " objects, height " + std::to_string(height) + ", " + std::to_string(tree.get_block_length()) +
                          "-byte blocks";
    if (tree.dimension > 2) caption += " (dimensions 0 and 1 of " + std::to_string(tree.dimension) + ")";
    std::fprintf(out, "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n", kLeft, escaped(caption).c_str());

    // Clip to the plot so that a window shows only what lies inside it.
    std::fprintf(out, "<clipPath id=\"plot\"><rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/></clipPath>\n",
                 kLeft, kTop, kPlot, kPlot);
    std::fprintf(out, "<g clip-path=\"url(#plot)\">\n");
    // Data rectangles get a thin outline of their own colour, so tiny ones still show.
    std::fprintf(out, "<g class=\"data\" fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" stroke-width=\"0.3\">\n",
                 kDataColour, kDataColour);
    for (const Rect& r : objects) canvas.rect(r);
    std::fprintf(out, "</g>\n");
    counts.objects_drawn = static_cast<long long>(objects.size());
    counts.nodes_per_level.assign(static_cast<std::size_t>(height), 0);
    for (int l = 0; l < height; ++l) {
        const Level& level = levels[static_cast<std::size_t>(l)];
        // Higher levels are drawn later, so they stay visible over the lower ones.
        std::fprintf(out, "<g class=\"level-%d\" fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\">\n", l,
                     kLevelColours[l % kColours], 0.6 + 0.5 * l);
        for (const Rect& r : level.nodes) canvas.rect(r);
        std::fprintf(out, "</g>\n");
        counts.nodes_per_level[static_cast<std::size_t>(l)] = static_cast<long long>(level.nodes.size());
    }
    std::fprintf(out, "</g>\n");

    // Axes: the plot's frame and five ticks a side, in data coordinates.
    std::fprintf(out, "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n");
    std::fprintf(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>\n", kLeft, kTop, kPlot, kPlot);
    for (int i = 0; i <= 4; ++i) {
        const double f = i / 4.0;
        const double tx = kLeft + f * kPlot, ty = kTop + kPlot - f * kPlot;
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", tx, kTop + kPlot, tx,
                     kTop + kPlot + 5);
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", kLeft - 5, ty, kLeft, ty);
    }
    std::fprintf(out, "</g>\n<g class=\"labels\">\n");
    for (int i = 0; i <= 4; ++i) {
        const double f = i / 4.0;
        const double tx = kLeft + f * kPlot, ty = kTop + kPlot - f * kPlot;
        std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", tx, kTop + kPlot + 20,
                     tick_text(canvas.x0() + f * canvas.data_span()).c_str());
        std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", kLeft - 8, ty + 4,
                     tick_text(canvas.y0() + f * canvas.data_span()).c_str());
    }
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">dimension 0</text>\n", kLeft + kPlot / 2,
                 kTop + kPlot + 40);
    std::fprintf(out, "<text x=\"14\" y=\"%.1f\" transform=\"rotate(-90 14 %.1f)\" text-anchor=\"middle\">dimension 1</text>\n",
                 kTop + kPlot / 2, kTop + kPlot / 2);
    std::fprintf(out, "</g>\n");

    // The legend: one line per level from the root down, then the data.
    const double lx = kLeft + kPlot + 30;
    double ly = kTop + 10;
    std::fprintf(out, "<g class=\"legend\">\n<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\">legend</text>\n", lx, ly);
    for (int l = height - 1; l >= 0; --l) {
        const Level& level = levels[static_cast<std::size_t>(l)];
        ly += 24;
        const double fill = level.node_count > 0 && capacity > 0
                                ? 100.0 * static_cast<double>(level.entries) / (static_cast<double>(level.node_count) * capacity)
                                : 0.0;
        char line[160];
        std::snprintf(line, sizeof line, "level %d%s: %lld node%s, mean fill %.1f %%", l, l == 0 ? " (data)" : "",
                      level.node_count, level.node_count == 1 ? "" : "s", fill);
        std::fprintf(out, "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" stroke-width=\"3\"/>\n", lx,
                     ly - 4, lx + 22, ly - 4, kLevelColours[l % kColours]);
        std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">%s%s</text>\n", lx + 30, ly, line,
                     o.level >= 0 && o.level != l ? " (not drawn)" : "");
    }
    ly += 24;
    std::string data_line = "data: " + std::to_string(counts.objects) + " objects";
    if (counts.objects_drawn < counts.objects)
        data_line += ", " + std::to_string(counts.objects_drawn) + " drawn";
    std::fprintf(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"22\" height=\"10\" fill=\"%s\" fill-opacity=\"0.35\"/>\n", lx,
                 ly - 10, kDataColour);
    std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", lx + 30, ly, escaped(data_line).c_str());
    if (o.has_window) {
        ly += 24;
        std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">window [%s, %s] x [%s, %s]</text>\n", lx, ly,
                     tick_text(o.window[0]).c_str(), tick_text(o.window[1]).c_str(), tick_text(o.window[2]).c_str(),
                     tick_text(o.window[3]).c_str());
    }
    std::fprintf(out, "</g>\n</svg>\n");
    return counts;
}

}  // namespace quillon
