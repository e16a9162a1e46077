// Pictures of a tree as people look at them: the SVG rendered to pixels by rsvg-convert
// and read back, each object of the drawn sample found as a mark of its own where the
// axes say it lies; the output formats and their refusals; 1-d trees; round ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef QUILLON_TEST_HAVE_PNG
#include <png.h>
#endif

#include "modes/tree_picture.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/tab_rows.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::shell_quoted;
using testing_support::tsv;
using testing_support::write_file;

struct Object {
    double x0, x1, y0, y1;
};

std::string records(const std::vector<Object>& objects, int dimension) {
    std::string text;
    char line[160];
    for (std::size_t i = 0; i < objects.size(); i++) {
        const Object& o = objects[i];
        if (dimension == 1) std::snprintf(line, sizeof line, "%zu %g %g\n", i + 1, o.x0, o.x1);
        else std::snprintf(line, sizeof line, "%zu %g %g %g %g\n", i + 1, o.x0, o.x1, o.y0, o.y1);
        text += line;
    }
    return text;
}

// The numbers of one attribute in each element of the group <g class="group" ...>.
std::vector<double> attributes(const std::string& svg, const std::string& group, const std::string& attribute) {
    std::vector<double> values;
    const std::size_t start = svg.find("<g class=\"" + group + "\"");
    if (start == std::string::npos) return values;
    const std::size_t end = svg.find("</g>", start);
    const std::string key = " " + attribute + "=\"";
    for (std::size_t at = svg.find(key, start); at < end; at = svg.find(key, at + 1))
        values.push_back(std::atof(svg.c_str() + at + key.size()));
    return values;
}

// The texts of the elements of a group.
std::vector<std::string> texts(const std::string& svg, const std::string& group) {
    std::vector<std::string> out;
    const std::size_t start = svg.find("<g class=\"" + group + "\"");
    if (start == std::string::npos) return out;
    const std::size_t end = svg.find("</g>", start);
    for (std::size_t at = svg.find("<text ", start); at < end; at = svg.find("<text ", at + 1)) {
        const std::size_t from = svg.find('>', at) + 1;
        out.push_back(svg.substr(from, svg.find('<', from) - from));
    }
    return out;
}

// A picture's axis read as a reader reads it: tick positions and their labels. The
// labels must be round (equal steps of 1, 2 or 5 times a power of ten); gives the
// pixel of a data value.
struct ReadAxis {
    double p0 = 0, v0 = 0, pixels_per_unit = 0;
    double at(double v) const { return p0 + (v - v0) * pixels_per_unit; }
};

ReadAxis read_axis(const std::string& svg, char axis) {
    const std::string name(1, axis);
    const std::vector<double> at = attributes(svg, name + "-ticks", name + "1");
    const std::vector<std::string> labels = texts(svg, name + "-labels");
    ReadAxis a;
    EXPECT_GE(at.size(), 3u) << axis;
    EXPECT_EQ(at.size(), labels.size()) << axis;
    if (at.size() < 2 || at.size() != labels.size()) return a;
    std::vector<double> values;
    for (const std::string& l : labels) values.push_back(std::atof(l.c_str()));
    const double step = values[1] - values[0];
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-6 || std::fabs(mantissa - 2) < 1e-6 || std::fabs(mantissa - 5) < 1e-6)
        << axis << " step " << step;
    for (std::size_t i = 0; i < values.size(); i++) {
        EXPECT_NEAR(values[i], values[0] + static_cast<double>(i) * step, 1e-9 * std::fabs(step)) << labels[i];
        EXPECT_NEAR(std::remainder(values[i], step), 0.0, 1e-6 * step) << labels[i] << " is a multiple of the step";
    }
    a.p0 = at.front();
    a.v0 = values.front();
    a.pixels_per_unit = (at.back() - at.front()) / (values.back() - values.front());
    return a;
}

struct Box {
    int x0, y0, x1, y1;  // pixels, inclusive
};

Box frame_of(const std::string& svg) {
    double x = 0, y = 0, w = 0, h = 0;
    const std::size_t at = svg.find("<rect class=\"frame\"");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
        EXPECT_EQ(std::sscanf(svg.c_str() + at, "<rect class=\"frame\" x=\"%lf\" y=\"%lf\" width=\"%lf\" height=\"%lf\"", &x,
                              &y, &w, &h),
                  4);
    }
    return Box{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + w), static_cast<int>(y + h)};
}

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool dark(int x, int y) const {
        const unsigned char* p = &rgb[3 * (static_cast<std::size_t>(y) * width + x)];
        return std::min(p[0], std::min(p[1], p[2])) < 235;
    }
};

bool have_converter() { return std::system("command -v rsvg-convert >/dev/null 2>&1") == 0; }

#ifdef QUILLON_TEST_HAVE_PNG
constexpr bool kCanDecode = true;
Image read_png(const std::string& path) {
    Image im;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return im;
    }
    image.format = PNG_FORMAT_RGB;
    im.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, im.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << image.message;
        png_image_free(&image);
        im.rgb.clear();
        return im;
    }
    im.width = static_cast<int>(image.width);
    im.height = static_cast<int>(image.height);
    return im;
}
#else
constexpr bool kCanDecode = false;
Image read_png(const std::string&) { return Image(); }
#endif

// The marks inside the box: 4-connected groups of dark pixels, with their bounds.
std::vector<Box> marks_in(const Image& im, Box inside) {
    std::vector<Box> marks;
    std::vector<char> seen(im.rgb.size() / 3, 0);
    std::vector<std::pair<int, int>> todo;
    for (int y = inside.y0; y <= inside.y1; y++)
        for (int x = inside.x0; x <= inside.x1; x++) {
            if (seen[static_cast<std::size_t>(y) * im.width + x] || !im.dark(x, y)) continue;
            Box b{x, y, x, y};
            todo.assign(1, {x, y});
            seen[static_cast<std::size_t>(y) * im.width + x] = 1;
            while (!todo.empty()) {
                auto [px, py] = todo.back();
                todo.pop_back();
                b.x0 = std::min(b.x0, px), b.x1 = std::max(b.x1, px), b.y0 = std::min(b.y0, py), b.y1 = std::max(b.y1, py);
                const int next[4][2] = {{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
                for (const auto& n : next) {
                    if (n[0] < inside.x0 || n[0] > inside.x1 || n[1] < inside.y0 || n[1] > inside.y1) continue;
                    char& s = seen[static_cast<std::size_t>(n[1]) * im.width + n[0]];
                    if (!s && im.dark(n[0], n[1])) s = 1, todo.push_back({n[0], n[1]});
                }
            }
            marks.push_back(b);
        }
    return marks;
}

// Each object's centre, placed by the axes, lies in a mark of its own: one mark per object.
void expect_one_mark_each(const std::vector<Box>& marks, const std::vector<Object>& objects, const ReadAxis& x,
                          const ReadAxis* y) {
    ASSERT_EQ(marks.size(), objects.size());
    std::vector<int> owner(marks.size(), -1);
    for (std::size_t i = 0; i < objects.size(); i++) {
        const double cx = x.at((objects[i].x0 + objects[i].x1) / 2);
        const double cy = y != nullptr ? y->at((objects[i].y0 + objects[i].y1) / 2) : -1;
        int found = -1;  // of the free marks around the centre, the one centred nearest to it
        double nearest = 0;
        for (std::size_t m = 0; m < marks.size(); m++) {
            const Box& b = marks[m];
            if (owner[m] >= 0 || cx < b.x0 - 1 || cx > b.x1 + 1 || (y != nullptr && (cy < b.y0 - 1 || cy > b.y1 + 1)))
                continue;
            const double off = std::fabs((b.x0 + b.x1) / 2.0 - cx) + (y != nullptr ? std::fabs((b.y0 + b.y1) / 2.0 - cy) : 0);
            if (found < 0 || off < nearest) found = static_cast<int>(m), nearest = off;
        }
        ASSERT_GE(found, 0) << "no mark at object " << i + 1 << " (" << cx << ", " << cy << ")";
        owner[static_cast<std::size_t>(found)] = static_cast<int>(i);
        const Box& b = marks[static_cast<std::size_t>(found)];
        EXPECT_GE((b.x1 - b.x0 + 1) * (b.y1 - b.y0 + 1), 9) << "object " << i + 1 << " is too small to see";
    }
}

class DrawTest : public testing_support::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (HasFatalFailure()) return;
        if (!have_converter() || !kCanDecode) {
            // CI installs both; elsewhere the picture tests wait for them.
            if (std::getenv("CI") != nullptr) FAIL() << "the picture tests need rsvg-convert (librsvg2-bin) and libpng";
            GTEST_SKIP() << "needs rsvg-convert (librsvg2-bin) and libpng (libpng-dev)";
        }
        // Only the data: the node rectangles and the 1-d band lines are hidden, so that
        // what is left inside the frame is the objects' marks.
        write_file(path("data-only.css"), ".level-0, .level-1, .level-2, .level-3, .bands { display: none; }\n");
    }

    Outcome quillon(const std::string& args) const { return testing_support::run_program(args); }

    void build(const std::string& name, const std::vector<Object>& objects, int dimension) {
        write_file(path(name + ".txt"), records(objects, dimension));
        Outcome b = quillon("build " + shell_quoted(path(name + ".txt")) + " " + shell_quoted(path(name)) + " --dim " +
                            std::to_string(dimension) + " --block-length 256");
        ASSERT_EQ(b.status, 0) << b.err;
    }

    // Draws, renders the data alone, and returns the marks inside the frame.
    std::vector<Box> marks(const std::string& tree, const std::string& options, std::string& svg, long long& drawn) {
        const std::string out = path(tree + ".svg"), png = path(tree + "-data.png");
        Outcome r = quillon("draw " + shell_quoted(path(tree)) + " -o " + shell_quoted(out) + " " + options);
        EXPECT_EQ(r.status, 0) << r.err;
        drawn = tsv(r.out).size() == 2 ? std::stoll(tsv(r.out)[1][2]) : -1;
        svg = read_file(out);
        EXPECT_EQ(std::system(("rsvg-convert -s " + shell_quoted(path("data-only.css")) + " -o " + shell_quoted(png) +
                               " " + shell_quoted(out))
                                  .c_str()),
                  0);
        const Image im = read_png(png);
        if (im.rgb.empty()) return {};
        Box f = frame_of(svg);
        return marks_in(im, Box{f.x0 + 2, f.y0 + 2, f.x1 - 2, f.y1 - 2});
    }

    // Draws, and expects just these objects drawn, each a mark of its own where the axes
    // place it (a 1-d picture's axis places x only); returns the marks.
    std::vector<Box> expect_drawn(const std::string& tree, const std::string& options, const std::vector<Object>& objects,
                                  std::string& svg) {
        long long drawn = 0;
        std::vector<Box> m = marks(tree, options, svg, drawn);
        EXPECT_EQ(drawn, static_cast<long long>(objects.size()));
        const bool plane = svg.find("<g class=\"y-ticks\"") != std::string::npos;
        const ReadAxis x = read_axis(svg, 'x'), y = plane ? read_axis(svg, 'y') : ReadAxis();
        expect_one_mark_each(m, objects, x, plane ? &y : nullptr);
        return m;
    }
};

TEST_F(DrawTest, PointsAndSegmentsEachGetAVisibleMark) {
    // Points on a grid, and horizontal and vertical segments (zero height or width).
    std::vector<Object> points, segments;
    for (int i = 0; i < 6; i++)
        for (int j = 0; j < 6; j++) points.push_back({50.0 + 100 * i, 50.0 + 100 * i, 50.0 + 100 * j, 50.0 + 100 * j});
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) {
            const double x = 50 + 100 * i, y = 50 + 100 * j;
            segments.push_back((i + j) % 2 ? Object{x, x, y - 20, y + 20} : Object{x - 20, x + 20, y, y});
        }
    build("points", points, 2);
    build("segments", segments, 2);
    ASSERT_FALSE(HasFatalFailure());
    std::string svg;
    expect_drawn("points", "", points, svg);
    for (const Box& b : expect_drawn("segments", "", segments, svg)) {
        const int w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
        EXPECT_GE(std::max(w, h), 4 * std::min(w, h)) << "a segment is drawn as a line";
    }

    // Written as PNG by draw itself: the same pixels as the SVG rendered.
    const std::string png = path("segments.png");
    Outcome r = quillon("draw " + shell_quoted(path("segments")) + " -o " + shell_quoted(png));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::system(("rsvg-convert -o " + shell_quoted(path("rendered.png")) + " " +
                           shell_quoted(path("segments.svg")))
                              .c_str()),
              0);
    const Image own = read_png(png), rendered = read_png(path("rendered.png"));
    EXPECT_EQ(own.width, 1176);
    EXPECT_EQ(own.height, 810);
    EXPECT_TRUE(own.rgb == rendered.rgb);
}

// With a window the sample comes from the objects in view: as many as asked for, spread
// over the view, and the legend says it is a sample.
TEST_F(DrawTest, WindowSamplesTheObjectsInView) {
    std::vector<Object> grid, in_view;
    for (int i = 0; i < 20; i++)
        for (int j = 0; j < 20; j++) {
            const double x = 25 + 50 * i, y = 25 + 50 * j;
            grid.push_back({x, x, y, y});
            if (x > 200 && x < 700 && y > 200 && y < 700) in_view.push_back(grid.back());
        }
    ASSERT_EQ(in_view.size(), 100u);
    build("grid", grid, 2);
    ASSERT_FALSE(HasFatalFailure());
    std::string svg;
    expect_drawn("grid", "--window 200 700 200 700 --max-objects 0", in_view, svg);
    EXPECT_NE(svg.find(">data: 100 objects in the window</text>"), std::string::npos);
    EXPECT_EQ(svg.find("sample"), std::string::npos) << "everything in view is drawn";

    long long drawn = 0;
    std::vector<Box> m = marks("grid", "--window 200 700 200 700 --max-objects 40", svg, drawn);
    EXPECT_EQ(drawn, 40);
    EXPECT_EQ(m.size(), 40u);
    EXPECT_NE(svg.find(">data: 100 objects in the window</text>"), std::string::npos);
    EXPECT_NE(svg.find(">an even sample of 40 drawn</text>"), std::string::npos);
    // Spread over the view: marks in each quarter of it.
    const ReadAxis x = read_axis(svg, 'x'), y = read_axis(svg, 'y');
    int quarters[4] = {0, 0, 0, 0};
    for (const Box& b : m) quarters[((b.x0 + b.x1) / 2 > x.at(450) ? 1 : 0) + ((b.y0 + b.y1) / 2 < y.at(450) ? 2 : 0)]++;
    for (int q : quarters) EXPECT_GE(q, 5);
}

// A 1-d tree is drawn as intervals on one axis (it read past each stored MBR before):
// intervals and points each get a mark, overlapping ones in rows of their own.
TEST_F(DrawTest, OneDimensionalTreeAsIntervals) {
    const std::vector<Object> intervals = {{0, 1, 0, 0}, {5, 6, 0, 0}, {3, 3, 0, 0}, {0.5, 2, 0, 0}, {5.5, 5.5, 0, 0}};
    build("t1", intervals, 1);
    ASSERT_FALSE(HasFatalFailure());
    std::string svg;
    expect_drawn("t1", "", intervals, svg);
    EXPECT_NE(svg.find("t1: 1-d, 5 objects"), std::string::npos);
    EXPECT_EQ(texts(svg, "y-labels"), (std::vector<std::string>{"level 0", "data"}));
    // The window's first two values are the view.
    expect_drawn("t1", "--window 4 7 0 0", {intervals[1], intervals[4]}, svg);
    EXPECT_NE(svg.find("window [4, 7]<"), std::string::npos);
}

// The format follows the output's extension; what draw cannot write is refused before
// any file is touched, and a failed conversion leaves an existing picture as it was.
TEST_F(DrawTest, OutputFormats) {
    build("t", {{0, 1, 0, 1}, {2, 3, 2, 3}}, 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::string tree = shell_quoted(path("t"));
    struct Case {
        const char* name;
        const char* starts_with;  // nullptr: refused
    } cases[] = {{"a.svg", "<svg "}, {"b.SVG", "<svg "}, {"plain", "<svg "}, {"c.png", "\x89PNG\r\n"},
                 {"d.Png", "\x89PNG\r\n"}, {"e.pdf", "%PDF-"}, {"f.jpg", nullptr}, {"g.svgz", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = quillon("draw " + tree + " -o " + shell_quoted(path(c.name)));
        if (c.starts_with == nullptr) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err.rfind("quillon draw: cannot write '" + path(c.name) +
                                      "': draw writes .svg, .png and .pdf pictures\n",
                                  0),
                      0u)
                << r.err;
            EXPECT_FALSE(fs::exists(path(c.name)));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path(c.name)).rfind(c.starts_with, 0), 0u);
        }
    }

    // A converter that fails: its first line is in the message, the old picture stays.
    fs::create_directory(path("bin"));
    write_file(path("bin/rsvg-convert"), "#!/bin/sh\ncat >/dev/null\necho 'cannot render: out of memory' >&2\nexit 3\n");
    fs::permissions(path("bin/rsvg-convert"), fs::perms::owner_all);
    const std::string old_png = read_file(path("c.png"));
    const std::string path_env = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ASSERT_EQ(setenv("PATH", (path("bin") + ":" + path_env).c_str(), 1), 0);
    Outcome failed = quillon("draw " + tree + " -o " + shell_quoted(path("c.png")));
    // No converter at all: said before the tree is read, with the package to install.
    ASSERT_EQ(setenv("PATH", path("none").c_str(), 1), 0);
    Outcome missing = quillon("draw " + tree + " -o " + shell_quoted(path("h.png")));
    ASSERT_EQ(setenv("PATH", path_env.c_str(), 1), 0);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "quillon draw: cannot write " + path("c.png") +
                              ": rsvg-convert failed (exit status 3): cannot render: out of memory\n");
    EXPECT_TRUE(read_file(path("c.png")) == old_png);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("quillon draw: cannot write " + path("h.png") +
                               ": a .png picture needs rsvg-convert (Debian package librsvg2-bin), which is not "
                               "installed"),
              std::string::npos)
        << missing.err;
    EXPECT_FALSE(fs::exists(path("h.png")));
}

// A level the tree does not have is refused before anything is written, rather than
// drawn as a picture without nodes; an existing picture stays as it was.
TEST_F(DrawTest, LevelBeyondTheTreeIsRefused) {
    std::vector<Object> objects;
    for (int i = 0; i < 200; i++) objects.push_back({i * 10.0, i * 10.0 + 5, 0, 5});
    build("t", objects, 2);
    ASSERT_FALSE(HasFatalFailure());
    const std::string tree = shell_quoted(path("t"));
    write_file(path("old.svg"), "old");
    Outcome root = quillon("draw " + tree + " -o " + shell_quoted(path("root.svg")) + " --level 2");  // height 3
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(tsv(root.out).at(1).at(3), "1") << "the root alone";
    Outcome beyond = quillon("draw " + tree + " -o " + shell_quoted(path("old.svg")) + " --level 3");
    EXPECT_EQ(beyond.status, 1);
    EXPECT_EQ(beyond.err, "quillon draw: --level 3: " + path("t") + " has levels 0 .. 2 (0: the data nodes)\n");
    EXPECT_EQ(beyond.out, "");
    EXPECT_TRUE(read_file(path("old.svg")) == "old");
}

// Ticks are round whatever the data's span and offset; labels carry the decimals the
// step needs and no more, and no "-0".
TEST(RoundTicks, StepsAndLabels) {
    struct Case {
        double lo, hi;
        std::vector<std::string> labels;
    } cases[] = {
        {0, 10000, {"0", "2000", "4000", "6000", "8000", "10000"}},
        {1361.36, 3439.25, {"1500", "2000", "2500", "3000"}},
        {69.6032, 70.4, {"69.8", "70.0", "70.2", "70.4"}},
        {-0.31, 0.29, {"-0.3", "-0.2", "-0.1", "0.0", "0.1", "0.2"}},
        {9700000, 10100000, {"9700000", "9800000", "9900000", "10000000", "10100000"}},  // one form per axis
        {0.000101, 0.000149, {"0.00011", "0.00012", "0.00013", "0.00014"}},
        {120000000, 141000000, {"1.2e+08", "1.25e+08", "1.3e+08", "1.35e+08", "1.4e+08"}},
        {-5e-9, 5e-9, {"-4e-09", "-2e-09", "0", "2e-09", "4e-09"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
        double step = 0;
        const std::vector<double> ticks = round_ticks(c.lo, c.hi, step);
        EXPECT_EQ(tick_labels(ticks, step), c.labels);
    }
    double step = 1;
    EXPECT_TRUE(round_ticks(3, 3, step).empty());
    EXPECT_TRUE(round_ticks(0, INFINITY, step).empty());
}

}  // namespace
}  // namespace quillon
