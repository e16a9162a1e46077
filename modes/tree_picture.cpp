#include "modes/tree_picture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <queue>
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

// Marks, in pixels. A rectangle is drawn at least kMinSide wide and high, so that a
// segment or a node of points on one line still shows (SVG draws nothing for a side of 0);
// an object under kPointSide both ways is a point at this scale and gets a round mark.
constexpr double kMinSide = 1.5;
constexpr double kPointSide = 3.0;
constexpr double kPointRadius = 2.5;
// Room around the data's bounds (a share of their span), so marks on them are not cut.
constexpr double kMargin = 0.03;

// The 1-d bands: a row of intervals is at most kMaxRow high; under kMinRow the rows of a
// band wrap around and share space.
constexpr double kMaxRow = 12.0;
constexpr double kMinRow = 3.0;
constexpr double kBandGap = 10.0;

bool finite(const Rect& r) { return std::isfinite(r.x0) && std::isfinite(r.x1) && std::isfinite(r.y0) && std::isfinite(r.y1); }

bool meets(const Rect& r, const float* w, bool one_d) {
    return r.x0 <= w[1] && w[0] <= r.x1 && (one_d || (r.y0 <= w[3] && w[2] <= r.y1));
}

// A stored MBR (low, high per dimension) as a rectangle of the first two dimensions; a
// 1-d MBR has no second one and gets y = 0.
Rect rect_of(const float* mbr, int dimension) {
    if (dimension >= 2) return Rect{mbr[0], mbr[1], mbr[2], mbr[3]};
    return Rect{mbr[0], mbr[1], 0, 0};
}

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

// A value as the user gave it (the window): up to 6 significant digits.
std::string value_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Takes `limit` of `total` items as they pass, evenly spaced and the first included,
// without knowing in advance where they are (Bresenham's stepping): exactly `limit` when
// total is right, never more. limit < 0 takes every item.
class EvenSample {
public:
    EvenSample(long long total, long long limit) : total_(total), limit_(limit) {}
    bool take() {
        if (limit_ < 0) return true;
        if (taken_ >= limit_) return false;
        if (total_ > limit_) {
            error_ -= limit_;
            if (error_ >= 0) return false;
            error_ += total_;
        }
        taken_++;
        return true;
    }

private:
    long long total_, limit_;
    long long taken_ = 0;
    long long error_ = 0;
};

// What the walk found: the nodes to draw per level, the sample of data objects and
// the bounds of everything drawable.
struct Scene {
    std::vector<Level> levels;
    std::vector<Rect> objects;
    long long objects_total = 0;
    bool sampled = false;
    int height = 0;
    bool have_bounds = false;
    Rect bounds{0, 0, 0, 0};

    void include(const Rect& r) {
        if (!finite(r)) return;
        if (!have_bounds) {
            bounds = r;
            have_bounds = true;
            return;
        }
        bounds.x0 = std::min(bounds.x0, r.x0), bounds.x1 = std::max(bounds.x1, r.x1);
        bounds.y0 = std::min(bounds.y0, r.y0), bounds.y1 = std::max(bounds.y1, r.y1);
    }
};

// The data objects that meet the window: a walk that enters only the subtrees meeting it.
long long objects_in_window(RTree& tree, const float* window) {
    const int d = tree.dimension;
    long long n = 0;
    std::vector<std::pair<int, int>> stack{{tree.root, -1}};  // block, expected level
    while (!stack.empty()) {
        const std::pair<int, int> p = stack.back();
        stack.pop_back();
        std::unique_ptr<RTNode> node = tree.read_node(p.first, p.second);
        for (int i = 0; i < node->entry_count; ++i) {
            const Entry& e = node->entries[i];
            if (!meets(rect_of(e.mbr, d), window, d == 1)) continue;
            if (node->level == 0) n++;
            else stack.emplace_back(e.child, node->level - 1);
        }
    }
    return n;
}

Scene gather(RTree& tree, const PictureOptions& o) {
    const int d = tree.dimension;
    Scene scene;
    const long long total =
        o.has_window && o.max_objects >= 0 ? objects_in_window(tree, o.window) : std::max<long long>(tree.data_count, 0);
    EvenSample sample(total, o.max_objects);

    // Depth first from the root; each stacked node carries its rectangle from its parent.
    struct Pending {
        int block;
        int level;
        Rect rect;
        bool has_rect;
    };
    std::vector<Pending> stack;
    std::unique_ptr<RTNode> root = tree.read_node(tree.root);
    scene.height = root->level + 1;
    scene.levels.resize(static_cast<std::size_t>(scene.height));
    stack.push_back(Pending{tree.root, root->level, Rect{0, 0, 0, 0}, false});
    root.reset();
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        std::unique_ptr<RTNode> node = tree.read_node(p.block, p.level);
        Level& level = scene.levels[static_cast<std::size_t>(p.level)];
        level.node_count++;
        level.entries += node->entry_count;
        Rect r = p.rect;
        if (!p.has_rect && node->entry_count > 0) r = rect_of(node->get_mbr().get(), d);
        const bool drawn_level = o.level < 0 || o.level == p.level;
        if (drawn_level && (p.has_rect || node->entry_count > 0) && (!o.has_window || meets(r, o.window, d == 1))) {
            level.nodes.push_back(r);
            scene.include(r);
        }
        for (int i = node->entry_count - 1; i >= 0; --i) {
            const Entry& e = node->entries[i];
            const Rect er = rect_of(e.mbr, d);
            if (p.level == 0) {
                if (o.has_window && !meets(er, o.window, d == 1)) continue;
                scene.objects_total++;
                if (!finite(er)) continue;  // a stored value no picture can place
                if (!sample.take()) {
                    scene.sampled = true;
                    continue;
                }
                scene.objects.push_back(er);
                scene.include(er);
            } else {
                stack.push_back(Pending{e.child, p.level - 1, er, true});
            }
        }
    }
    return scene;
}

// An axis over [lo, lo + span] on the pixels [from, from + kPlot], growing to the right
// or (flipped) upwards.
struct Axis {
    double lo = 0, span = 1, from = 0;
    bool flipped = false;
    double at(double v) const {
        const double p = (v - lo) / span * kPlot;
        return flipped ? from + kPlot - p : from + p;
    }
    double pixels(double length) const { return length / span * kPlot; }
};

// The axis showing [lo, hi] at `span` (at least hi - lo), centred, with a margin when asked.
Axis axis_over(double lo, double hi, double span, bool margin, double from, bool flipped) {
    if (!(span > 0)) span = std::max(1.0, 1e-3 * std::max(std::fabs(lo), std::fabs(hi)));
    if (margin) span *= 1 + 2 * kMargin;
    Axis a;
    a.span = span;
    a.lo = (lo + hi) / 2 - span / 2;
    a.from = from;
    a.flipped = flipped;
    return a;
}

void rect_element(std::FILE* out, double x, double y, double w, double h) {
    if (w < kMinSide) x -= (kMinSide - w) / 2, w = kMinSide;
    if (h < kMinSide) y -= (kMinSide - h) / 2, h = kMinSide;
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", x, y, w, h);
}

void point_element(std::FILE* out, double x, double y, double radius) {
    std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>\n", x, y, radius);
}

void x_ticks(std::FILE* out, const Axis& x) {
    double step = 0;
    const std::vector<double> ticks = round_ticks(x.lo, x.lo + x.span, step);
    std::fprintf(out, "<g class=\"x-ticks\" stroke=\"black\">\n");
    for (double t : ticks)
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x.at(t), kTop + kPlot, x.at(t),
                     kTop + kPlot + 5);
    std::fprintf(out, "</g>\n<g class=\"x-labels\" text-anchor=\"middle\">\n");
    const std::vector<std::string> labels = tick_labels(ticks, step);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x.at(ticks[i]), kTop + kPlot + 20, labels[i].c_str());
    std::fprintf(out, "</g>\n");
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">dimension 0</text>\n", kLeft + kPlot / 2,
                 kTop + kPlot + 40);
}

// Two dimensions at one scale, so that squares stay squares; the shorter side is centred.
void draw_plane(std::FILE* out, const Scene& scene, const PictureOptions& o) {
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    if (o.has_window) {
        x0 = o.window[0], x1 = o.window[1], y0 = o.window[2], y1 = o.window[3];
    } else if (scene.have_bounds) {
        x0 = scene.bounds.x0, x1 = scene.bounds.x1, y0 = scene.bounds.y0, y1 = scene.bounds.y1;
    }
    const double span = std::max(x1 - x0, y1 - y0);
    const Axis x = axis_over(x0, x1, span, !o.has_window, kLeft, false);
    const Axis y = axis_over(y0, y1, span, !o.has_window, kTop, true);

    std::fprintf(out, "<g clip-path=\"url(#plot)\">\n");
    // Data rectangles get a thin outline of their own colour, so tiny ones still show.
    std::fprintf(out, "<g class=\"data\" fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" stroke-width=\"0.3\">\n",
                 kDataColour, kDataColour);
    for (const Rect& r : scene.objects) {
        const double w = x.pixels(static_cast<double>(r.x1) - r.x0), h = y.pixels(static_cast<double>(r.y1) - r.y0);
        if (w < kPointSide && h < kPointSide)
            point_element(out, x.at((static_cast<double>(r.x0) + r.x1) / 2), y.at((static_cast<double>(r.y0) + r.y1) / 2),
                          kPointRadius);
        else
            rect_element(out, x.at(r.x0), y.at(r.y1), w, h);
    }
    std::fprintf(out, "</g>\n");
    for (int l = 0; l < scene.height; ++l) {
        // Higher levels are drawn later, so they stay visible over the lower ones.
        std::fprintf(out, "<g class=\"level-%d\" fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\">\n", l,
                     kLevelColours[l % kColours], 0.6 + 0.5 * l);
        for (const Rect& r : scene.levels[static_cast<std::size_t>(l)].nodes)
            if (finite(r))
                rect_element(out, x.at(r.x0), y.at(r.y1), x.pixels(static_cast<double>(r.x1) - r.x0),
                             y.pixels(static_cast<double>(r.y1) - r.y0));
        std::fprintf(out, "</g>\n");
    }
    std::fprintf(out, "</g>\n");

    std::fprintf(out, "<rect class=\"frame\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
                      "stroke=\"black\"/>\n",
                 kLeft, kTop, kPlot, kPlot);
    x_ticks(out, x);
    double step = 0;
    const std::vector<double> ticks = round_ticks(y.lo, y.lo + y.span, step);
    std::fprintf(out, "<g class=\"y-ticks\" stroke=\"black\">\n");
    for (double t : ticks)
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", kLeft - 5, y.at(t), kLeft, y.at(t));
    std::fprintf(out, "</g>\n<g class=\"y-labels\" text-anchor=\"end\">\n");
    const std::vector<std::string> labels = tick_labels(ticks, step);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", kLeft - 8, y.at(ticks[i]) + 4, labels[i].c_str());
    std::fprintf(out, "</g>\n");
    std::fprintf(out, "<text x=\"14\" y=\"%.1f\" transform=\"rotate(-90 14 %.1f)\" text-anchor=\"middle\">dimension 1</text>\n",
                 kTop + kPlot / 2, kTop + kPlot / 2);
}

// Rows for intervals given as pixel extents: each goes to the lowest row whose last
// interval ends before it begins, so that no two marks of a row touch.
std::vector<int> rows_of(const std::vector<std::pair<double, double>>& extents, int& row_count) {
    std::vector<std::size_t> order(extents.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return extents[a].first < extents[b].first; });
    using Busy = std::pair<double, int>;  // where a row's last mark ends, the row
    std::priority_queue<Busy, std::vector<Busy>, std::greater<Busy>> busy;
    std::priority_queue<int, std::vector<int>, std::greater<int>> free_rows;
    std::vector<int> rows(extents.size());
    row_count = 0;
    for (std::size_t i : order) {
        while (!busy.empty() && busy.top().first < extents[i].first) {
            free_rows.push(busy.top().second);
            busy.pop();
        }
        int row = row_count;
        if (free_rows.empty()) {
            row_count++;
        } else {
            row = free_rows.top();
            free_rows.pop();
        }
        rows[i] = row;
        busy.emplace(extents[i].second + 1.0, row);
    }
    return rows;
}

// One dimension: the x axis is the data's; from the top, one band per drawn level and a
// taller one for the data, each with its intervals in rows.
void draw_line(std::FILE* out, const Scene& scene, const PictureOptions& o) {
    double x0 = 0, x1 = 1;
    if (o.has_window) {
        x0 = o.window[0], x1 = o.window[1];
    } else if (scene.have_bounds) {
        x0 = scene.bounds.x0, x1 = scene.bounds.x1;
    }
    const Axis x = axis_over(x0, x1, x1 - x0, !o.has_window, kLeft, false);

    struct Band {
        std::string label;
        int level;  // -1: the data
        const std::vector<Rect>* rects;
        double weight;
    };
    std::vector<Band> bands;
    for (int l = scene.height - 1; l >= 0; --l)
        if (o.level < 0 || o.level == l)
            bands.push_back(Band{"level " + std::to_string(l), l, &scene.levels[static_cast<std::size_t>(l)].nodes, 1.0});
    bands.push_back(Band{"data", -1, &scene.objects, 2.0});
    double weights = 0;
    for (const Band& b : bands) weights += b.weight;
    const double unit = (kPlot - kBandGap * static_cast<double>(bands.size() + 1)) / weights;

    std::fprintf(out, "<g clip-path=\"url(#plot)\">\n");
    double top = kTop + kBandGap;
    std::vector<double> band_tops;
    for (const Band& b : bands) {
        const double band_height = unit * b.weight;
        band_tops.push_back(top);
        const bool data = b.level < 0;
        std::vector<std::pair<double, double>> extents;
        std::vector<const Rect*> shown;
        for (const Rect& r : *b.rects) {
            if (!finite(r)) continue;
            double a = x.at(r.x0), z = x.at(r.x1);
            const double least = data && z - a < kPointSide ? 2 * kPointRadius : kMinSide;
            if (z - a < least) a = (a + z - least) / 2, z = a + least;
            extents.emplace_back(a, z);
            shown.push_back(&r);
        }
        int rows = 0;
        std::vector<int> row = rows_of(extents, rows);
        int shown_rows = std::max(rows, 1);
        double pitch = std::min(kMaxRow, band_height / shown_rows);
        if (pitch < kMinRow) {
            shown_rows = std::max(1, static_cast<int>(band_height / kMinRow));
            pitch = band_height / shown_rows;
        }
        const double mark = std::max(kMinSide, 0.7 * pitch);
        const double offset = (band_height - shown_rows * pitch) / 2;  // a few rows sit in the band's middle
        if (data)
            std::fprintf(out, "<g class=\"data\" fill=\"%s\" fill-opacity=\"0.35\" stroke=\"%s\" stroke-width=\"0.3\">\n",
                         kDataColour, kDataColour);
        else
            std::fprintf(out, "<g class=\"level-%d\" fill=\"none\" stroke=\"%s\" stroke-width=\"1\">\n", b.level,
                         kLevelColours[b.level % kColours]);
        for (std::size_t i = 0; i < extents.size(); ++i) {
            const double y = top + offset + (row[i] % shown_rows) * pitch + (pitch - mark) / 2;
            const double w = extents[i].second - extents[i].first;
            if (data && x.pixels(static_cast<double>(shown[i]->x1) - shown[i]->x0) < kPointSide)
                point_element(out, extents[i].first + w / 2, y + mark / 2, std::min(kPointRadius, std::max(1.0, mark / 2)));
            else
                rect_element(out, extents[i].first, y, w, mark);
        }
        std::fprintf(out, "</g>\n");
        top += band_height + kBandGap;
    }
    std::fprintf(out, "</g>\n");

    std::fprintf(out, "<rect class=\"frame\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
                      "stroke=\"black\"/>\n",
                 kLeft, kTop, kPlot, kPlot);
    std::fprintf(out, "<g class=\"bands\" stroke=\"#bbbbbb\" stroke-dasharray=\"4 3\">\n");
    for (std::size_t i = 1; i < bands.size(); ++i)
        std::fprintf(out, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\"/>\n", kLeft, band_tops[i] - kBandGap / 2,
                     kLeft + kPlot, band_tops[i] - kBandGap / 2);
    std::fprintf(out, "</g>\n<g class=\"y-labels\" text-anchor=\"end\">\n");
    for (std::size_t i = 0; i < bands.size(); ++i)
        std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", kLeft - 8,
                     band_tops[i] + unit * bands[i].weight / 2 + 4, bands[i].label.c_str());
    std::fprintf(out, "</g>\n");
    x_ticks(out, x);
}

}  // namespace

std::vector<double> round_ticks(double lo, double hi, double& step) {
    std::vector<double> ticks;
    step = 0;
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return ticks;
    const double rough = (hi - lo) / 5;
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double f = rough / magnitude;
    step = (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * magnitude;
    const double first = std::ceil(lo / step - 1e-9);
    // Multiples of the step, not sums of it, so that no rounding error piles up.
    for (int i = 0; i <= 12; ++i) {
        const double t = (first + i) * step;
        if (t > hi + 1e-9 * step) break;
        ticks.push_back(t);
    }
    return ticks;
}

std::vector<std::string> tick_labels(const std::vector<double>& ticks, double step) {
    double big = step;
    for (double t : ticks) big = std::max(big, std::fabs(t));
    // One form for the whole axis: fixed decimals for usual values, else an exponent
    // with the digits that tell the ticks apart. Steps are 1, 2 or 5 times a power of
    // ten, so 6e-6 lies safely between 5e-6 and 1e-5.
    const bool fixed = step > 6e-6 && big < 1e8;
    const int decimals = fixed ? std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9))) : 0;
    const int digits =
        std::min(15, std::max(1, static_cast<int>(std::floor(std::log10(big)) - std::floor(std::log10(step))) + 1));
    std::vector<std::string> labels;
    char buf[48];
    for (double t : ticks) {
        if (std::fabs(t) < step / 2) t = 0;  // never "-0"
        if (fixed) std::snprintf(buf, sizeof buf, "%.*f", decimals, t);
        else std::snprintf(buf, sizeof buf, "%.*g", digits, t);
        labels.push_back(buf);
    }
    return labels;
}

PictureCounts write_tree_picture(RTree& tree, const PictureOptions& o, std::FILE* out) {
    const Scene scene = gather(tree, o);
    const int capacity = tree.get_capacity();
    const double width = kLeft + kPlot + 30 + kLegendWidth;
    const double height_px = kTop + kPlot + kBottom;
    std::fprintf(out,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                 "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width, height_px, width, height_px);
    std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::string caption = o.title + ": " + std::to_string(tree.dimension) + "-d, " + std::to_string(tree.data_count) +
                          (tree.data_count == 1 ? " object" : " objects") + ", height " + std::to_string(scene.height) + ", " +
                          std::to_string(tree.get_block_length()) + "-byte blocks";
    if (tree.dimension > 2) caption += " (dimensions 0 and 1 of " + std::to_string(tree.dimension) + ")";
    if (tree.dimension == 1) caption += " (intervals; overlapping ones in rows of their own)";
    std::fprintf(out, "<text x=\"%.0f\" y=\"24\" font-size=\"15\">%s</text>\n", kLeft, escaped(caption).c_str());

    // Clip to the plot so that a window shows only what lies inside it.
    std::fprintf(out, "<clipPath id=\"plot\"><rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/></clipPath>\n",
                 kLeft, kTop, kPlot, kPlot);
    if (tree.dimension == 1) draw_line(out, scene, o);
    else draw_plane(out, scene, o);

    PictureCounts counts;
    counts.objects = scene.objects_total;
    counts.objects_drawn = static_cast<long long>(scene.objects.size());
    for (const Level& level : scene.levels) counts.nodes_per_level.push_back(static_cast<long long>(level.nodes.size()));

    // The legend: one line per level from the root down, then the data.
    const double lx = kLeft + kPlot + 30;
    double ly = kTop + 10;
    std::fprintf(out, "<g class=\"legend\">\n<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\">legend</text>\n", lx, ly);
    for (int l = scene.height - 1; l >= 0; --l) {
        const Level& level = scene.levels[static_cast<std::size_t>(l)];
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
    const std::string data_line =
        "data: " + std::to_string(counts.objects) + (counts.objects == 1 ? " object" : " objects") + (o.has_window ? " in the window" : "");
    std::fprintf(out, "<rect x=\"%.0f\" y=\"%.0f\" width=\"22\" height=\"10\" fill=\"%s\" fill-opacity=\"0.35\"/>\n", lx,
                 ly - 10, kDataColour);
    std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n", lx + 30, ly, escaped(data_line).c_str());
    if (scene.sampled) {
        ly += 18;
        std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">an even sample of %lld drawn</text>\n", lx + 30, ly,
                     counts.objects_drawn);
    }
    if (o.has_window) {
        ly += 24;
        if (tree.dimension == 1)
            std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">window [%s, %s]</text>\n", lx, ly, value_text(o.window[0]).c_str(),
                         value_text(o.window[1]).c_str());
        else
            std::fprintf(out, "<text x=\"%.0f\" y=\"%.0f\">window [%s, %s] x [%s, %s]</text>\n", lx, ly,
                         value_text(o.window[0]).c_str(), value_text(o.window[1]).c_str(),
                         value_text(o.window[2]).c_str(), value_text(o.window[3]).c_str());
    }
    std::fprintf(out, "</g>\n</svg>\n");
    return counts;
}

}  // namespace quillon
