// The program's packed builds and distance-bounded neighbour queries, driven as a script
// would: `quillon build --pack`, `quillon knn --max-distance`, on small files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "geometry/distance.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/tab_rows.h"
#include "support/text_files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::join;
using testing_support::read_file;
using testing_support::Row;
using testing_support::tsv;
using testing_support::write_file;

// One record of a data file. The same type serves as stored rectangle, query window and query
// point, which differ only in how mbr is filled.
struct Object {
    int id;
    // For a rectangle, low and high follow each other per dimension: {x low, x high, y low, y
    // high} in 2-d. A query point holds one number per dimension instead, so it must not be handed
    // to meets(), which reads pairs.
    std::vector<float> mbr;
};

class PackToolsTest : public testing_support::ScratchDirTest {
protected:
    // Runs the program without judging its exit status, so each caller checks that itself. Paths
    // inside args have to be quoted by the caller.
    Outcome quillon(const std::string& args) const { return testing_support::run_program(args); }

    // Makes n rectangles in d dimensions with identifiers 1 to n, in that order. Each low lies in
    // 0 to 1000 and each high is low plus a length of at most side, so low never exceeds high. One
    // seed gives the same list on each call, and two lists share identifiers even when their seeds
    // differ.
    static std::vector<Object> objects(int n, int d, float side, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> pos(0.0f, 1000.0f), len(0.0f, side);
        std::vector<Object> v;
        for (int i = 1; i <= n; i++) {
            Object o{i, std::vector<float>(2 * d)};
            for (int k = 0; k < d; k++) {
                o.mbr[2 * k] = pos(rng);
                o.mbr[2 * k + 1] = o.mbr[2 * k] + len(rng);
            }
            v.push_back(o);
        }
        return v;
    }

    // Writes one line per object, the identifier and then its numbers, and returns the full path
    // for use in a command line.
    std::string write(const std::string& name, const std::vector<Object>& v) const {
        std::string text;
        char buf[32];
        for (const Object& o : v) {
            text += std::to_string(o.id);
            for (float x : o.mbr) {
                // Nine significant digits are enough to read a float back exactly. With fewer, the
                // program would index slightly different rectangles from those the tests compare
                // against, and objects at the very edge of a window could differ.
                std::snprintf(buf, sizeof buf, " %.9g", static_cast<double>(x));
                text += buf;
            }
            text += "\n";
        }
        write_file(path(name), text);
        return path(name);
    }

    // Writes the text as it stands, which lets a test hand the program malformed records or a last
    // line without its newline.
    std::string write_text(const std::string& name, const std::string& text) const {
        write_file(path(name), text);
        return path(name);
    }

    // quillon build DATA TREE OPTIONS; returns the result row.
    Row build(const std::string& data, const std::string& tree, const std::string& options) const {
        Outcome r = quillon("build '" + data + "' '" + path(tree) + "' " + options);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows = tsv(r.out);
        EXPECT_EQ(rows.size(), 2u) << r.out;
        // An EXPECT does not leave the function, so this guard keeps rows[1] from being read when
        // it is not there. The empty row makes the callers' check for five columns fail in turn.
        if (rows.size() != 2) return Row();
        EXPECT_EQ(rows[0], (Row{"tree", "data_count", "data_nodes", "internal_nodes", "height"}));
        return rows[1];
    }

    // Returns "ok" or everything the program printed, so that a failed comparison with "ok" shows
    // the reason.
    std::string check(const std::string& tree) const {
        Outcome r = quillon("check '" + path(tree) + "'");
        return r.status == 0 ? "ok" : r.out + r.err;
    }
};

// Whether two rectangles share a point. Edges count as part of a rectangle, so [0, 5] and [5, 9]
// meet; being apart in a single dimension is enough to return false.
bool meets(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t k = 0; k < a.size(); k += 2)
        if (a[k] > b[k + 1] || b[k] > a[k + 1]) return false;
    return true;
}

TEST_F(PackToolsTest, PackedBuildsAreValidFullAndAnswerWindowsExactly) {
    std::vector<Object> data = objects(900, 2, 20.0f, 51);
    const std::string dfile = write("data.txt", data);
    std::vector<Object> windows = objects(30, 2, 150.0f, 52);
    const std::string wfile = write("windows.txt", windows);
    // A fill of 0.55 is expected to give the same 41.67 as 0.5: of the 10 entries a full leaf
    // gets, 5.5 comes down to 5, and 5 of 12 slots is 41.67 percent. The last case also covers the
    // --option=value spelling and a run without a cache.
    struct Case {
        const char* options;
        const char* leaf_fill;  // level_0_fill_percent: entries per slot, 12 slots per node
    } cases[] = {
        // 900 objects, 10 per leaf: 90 leaves of 10 = 900 entries in 1080 slots.
        {"--pack str", "83.33"},
        {"--pack hilbert", "83.33"},
        // Half: 5 per leaf (the minimum fill), 180 leaves.
        {"--pack str --fill 0.5", "41.67"},
        {"--pack=hilbert --fill=0.55 --cache 0", "41.67"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string tree = "t" + std::to_string(n++);
        Row row = build(dfile, tree, std::string("--block-length 256 ") + c.options);
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(row[1], "900");
        EXPECT_EQ(check(tree), "ok");
        Outcome s = quillon("stats '" + path(tree) + "'");
        // The tab before the number and the newline after it make the whole value match, not just
        // its first digits.
        EXPECT_NE(s.out.find(std::string("level_0_fill_percent\t") + c.leaf_fill + "\n"), std::string::npos) << s.out;

        Outcome r = quillon("range '" + path(tree) + "' '" + wfile + "' --ids");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows = tsv(r.out);
        // One row per window after the header, also for a window that meets nothing; hence the i +
        // 1 below.
        ASSERT_EQ(rows.size(), windows.size() + 1);
        for (std::size_t i = 0; i < windows.size(); i++) {
            // The expected answer comes from testing every object. As data is in identifier order,
            // the list is ascending, whatever order the packing gave the leaves.
            std::vector<int> expected;
            for (const Object& o : data)
                if (meets(o.mbr, windows[i].mbr)) expected.push_back(o.id);
            EXPECT_EQ(rows[i + 1][3], join(expected)) << "window " << windows[i].id;
        }
    }
    // The same data gives the same file, and a later insertion and deletion keep it valid.
    build(dfile, "again", "--block-length 256 --pack hilbert");
    // t1 is the tree of the second case, so the options for "again" have to stay equal to that
    // case's. The files are compared byte for byte.
    EXPECT_EQ(read_file(path("t1")), read_file(path("again")));
    // These 200 rectangles carry the identifiers 1 to 200 again, so the tree now holds two objects
    // under each of them.
    Outcome ins = quillon("insert '" + path("again") + "' '" + write("more.txt", objects(200, 2, 20.0f, 53)) + "'");
    EXPECT_EQ(ins.status, 0) << ins.err;
    // The first 300 records are written just as data.txt has them. All 300 must be found although
    // 200 of their identifiers occur twice, which leaves 900 + 200 - 300 = 800 objects.
    std::vector<Object> gone(data.begin(), data.begin() + 300);
    Outcome del = quillon("delete '" + path("again") + "' '" + write("gone.txt", gone) + "'");
    EXPECT_EQ(tsv(del.out), (std::vector<Row>{{"records", "removed", "not_found"}, {"300", "300", "0"}}));
    EXPECT_EQ(check("again"), "ok");
}

TEST_F(PackToolsTest, MaxDistanceListsEveryObjectWithinItNearestFirst) {
    std::vector<Object> data = objects(600, 2, 10.0f, 61);
    ASSERT_EQ(build(write("data.txt", data), "t", "--block-length 256 --pack str").size(), 5u);
    std::vector<Object> points;
    std::mt19937 rng(62);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
    for (int i = 1; i <= 20; i++) points.push_back({i, {pos(rng), pos(rng)}});
    // A point inside object 5: distance 0 finds it.
    points.push_back({21, {data[4].mbr[0], data[4].mbr[2]}});
    const std::string pfile = write("points.txt", points);

    struct Case {
        const char* options;
        // The option's value as a number for the comparison below; the two must be changed
        // together (3e1 is 30).
        double distance;
        int k;        // 0: no cap
        int min_io;   // without a cache every query reads the root at least
    } cases[] = {{"--max-distance 40", 40.0, 0, 1}, {"--max-distance 75.5 --k 4", 75.5, 4, 1},
                 {"--max-distance 0", 0.0, 0, 1}, {"--max-distance=3e1 --cache 20", 30.0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Outcome r = quillon("knn '" + path("t") + "' '" + pfile + "' " + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows = tsv(r.out);
        // A point with no object in reach still has its row.
        ASSERT_EQ(rows.size(), points.size() + 1);
        EXPECT_EQ(rows[0], (Row{"query", "io", "ids", "distances"}));
        for (std::size_t i = 0; i < points.size(); i++) {
            std::vector<std::pair<float, int>> within;
            for (const Object& o : data) {
                // Both sides are squares, which saves the root: for 75.5 the limit is 5700.25. The
                // comparison includes equality, without which a distance of 0 would find nothing.
                const float d2 = mindist_sq(points[i].mbr.data(), o.mbr.data(), 2);
                if (d2 <= c.distance * c.distance) within.push_back({d2, o.id});
            }
            // Equal distances are common, since every rectangle around a point is at distance 0.
            // The stable sort keeps those in ascending identifier order, and the program's list is
            // expected to break ties the same way.
            std::stable_sort(within.begin(), within.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // The cap comes after the sort, so that the k nearest stay and, among ties, the lower
            // identifiers.
            if (c.k > 0 && static_cast<int>(within.size()) > c.k) within.resize(c.k);
            std::vector<int> ids;
            for (const auto& w : within) ids.push_back(w.second);
            ASSERT_EQ(rows[i + 1].size(), 4u) << r.out;
            EXPECT_EQ(rows[i + 1][0], std::to_string(points[i].id));
            EXPECT_GE(std::stoi(rows[i + 1][1]), c.min_io);
            EXPECT_EQ(rows[i + 1][2], join(ids)) << "point " << points[i].id;
        }
        // The last row belongs to point 21, the low corner of data[4], whose identifier is 5
        // because identifiers start at 1.
        if (c.distance == 0.0) {
            EXPECT_EQ(rows.back()[2].rfind("5", 0), 0u) << "the object around point 21";
        }
    }
}

// A wrong option ends with status 2 and the usage line, a failure over the files with status 1.
// Neither prints a result or creates the new tree.
TEST_F(PackToolsTest, RefusalsAndFailures) {
    const std::string dfile = write("data.txt", objects(50, 2, 10.0f, 3));
    ASSERT_EQ(build(dfile, "t", "--pack str").size(), 5u);
    const std::string tree = "'" + path("t") + "'";
    const std::string data = "'" + dfile + "'";
    // Brings its own leading blank, unlike tree and data, so it is appended directly.
    const std::string fresh = " '" + path("new") + "'";
    struct Case {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {"build " + data + fresh + " --pack rtree", 2, "invalid value 'rtree' for --pack: one of str, hilbert is needed"},
        {"build " + data + fresh + " --fill 0.5", 2, "option --fill needs --pack"},
        {"build " + data + fresh + " --pack str --fill 0", 2, "invalid value '0' for --fill: a number in (0, 1]"},
        {"build " + data + fresh + " --pack str --fill 1.5", 2, "invalid value '1.5' for --fill"},
        {"build " + data + fresh + " --pack str --fill half", 2, "invalid value 'half' for --fill"},
        {"build " + data + fresh + " --pack str --fill nan", 2, "invalid value 'nan' for --fill"},
        {"build '" + write_text("bad.txt", "1 0 1 0 1\n2 5 4 0 1\n") + "'" + fresh + " --pack hilbert", 1,
         "bad.txt, line 2: low exceeds high in dimension 0 (5 > 4); no tree was made"},
        {"build '" + write_text("cut.txt", "1 0 1 0 1\n2 5 6") + "'" + fresh + " --pack str", 1,
         "cut.txt, line 2: 2 numbers after the identifier; a 2-d data set holds 4: low and high per "
         "dimension; no tree was made"},
        {"build " + data + " " + tree + " --pack str", 1, "exists"},
        {"knn " + tree + " " + data + " --max-distance -1", 2, "invalid value '-1' for --max-distance"},
        {"knn " + tree + " " + data + " --max-distance far", 2, "invalid value 'far' for --max-distance"},
        {"knn " + tree + " " + data + " --max-distance 5 --search df", 2,
         "option --search does not go with --max-distance"},
        {"knn " + tree + " " + data + " --max-distance 5 --heap 10", 2,
         "option --heap does not go with --max-distance"},
        {"knn " + tree + " " + data + " --max-distance 5 --k 0", 2, "invalid value '0' for --k"},
    };
    for (const Case& c : cases) {
        Outcome r = quillon(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage: quillon"), std::string::npos) << c.args;
        }
        EXPECT_EQ(r.out, "") << c.args;
        // All the build cases for a new tree share this path, so a tree left by one would also
        // disturb the cases after it.
        EXPECT_FALSE(fs::exists(path("new"))) << c.args;
    }
}

}  // namespace
}  // namespace quillon
