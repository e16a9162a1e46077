// The scriptable modes, driven as a script would: the built program on small files in a
// temporary directory, results read back from its tab-separated standard output.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "experiments/workload_queries.h"
#include "geometry/distance.h"
#include "geometry/kernels.h"
#include "rtree/rtree.h"
#include "storage/cache.h"
#include "storage/coding.h"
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

// One record of a data or query file. The writer prints however many values the vector holds, so
// the same struct also carries query points (d values) and moving windows (4*d values), not just
// the 2*d bounds of a rectangle.
struct Object {
    int id;
    std::vector<float> mbr;  // low0, high0, low1, high1, ...
};

// Fixture shared by the tests below. Files are named relative to the scratch directory and path()
// gives the full name, so "t" in one helper and "t" in another mean the same tree file.
class ToolsTest : public testing_support::ScratchDirTest {
protected:
    // The arguments travel as one string, which is why callers put single quotes around each path
    // they paste into it.
    Outcome quillon(const std::string& args) const { return testing_support::run_program(args); }

    // Random rectangles (or points) in [0, 1000]^d with ids 1 .. n; the seed is printed on failure.
    static std::vector<Object> objects(int n, int d, bool points, unsigned seed) {
        // A fixed seed gives the same objects on every run. The standard fixes the output of
        // mt19937 but not how the distribution maps it to floats, so expected answers must be
        // computed from the objects and not written down as constants.
        std::mt19937 rng(seed);
        // Lows stay below about 1000 and sides below about 20, so no high passes roughly 1020.
        // Tests that need a window around everything use -1 to 2000, and one that needs an empty
        // answer starts at 2000.
        std::uniform_real_distribution<float> pos(0.0f, 1000.0f), side(0.0f, 20.0f);
        std::vector<Object> v;
        for (int i = 1; i <= n; i++) {
            Object o{i, std::vector<float>(2 * d)};
            for (int k = 0; k < d; k++) {
                o.mbr[2 * k] = pos(rng);
                // A point is stored as a rectangle of zero size: (3, 7) becomes 3 3 7 7. Points
                // draw no side, so the same seed gives different lows for points and for
                // rectangles after the first dimension.
                o.mbr[2 * k + 1] = points ? o.mbr[2 * k] : o.mbr[2 * k] + side(rng);
            }
            v.push_back(o);
        }
        return v;
    }

    // One record per line; "%.9g" reads back as the same float.
    std::string write(const std::string& name, const std::vector<Object>& v) const {
        std::string p = path(name);
        std::FILE* f = std::fopen(p.c_str(), "w");
        for (const Object& o : v) {
            std::fprintf(f, "%d", o.id);
            for (float x : o.mbr) std::fprintf(f, " %.9g", static_cast<double>(x));
            std::fprintf(f, "\n");
        }
        // Closing flushes the buffered text, so a program started after this call reads complete
        // records.
        std::fclose(f);
        return p;
    }

    std::string write_text(const std::string& name, const std::string& text) const {
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before its path is returned.
        std::ofstream(path(name)) << text;
        return path(name);
    }

    // Builds TREE from the objects; checks the build's own output and returns its row.
    Row build(const std::string& tree, const std::vector<Object>& v, const std::string& options) const {
        // The records stay behind in TREE.txt, and UsageHelpAndFailures relies on that name to get
        // a valid data file.
        std::string data = write(tree + ".txt", v);
        Outcome r = quillon("build '" + data + "' '" + path(tree) + "' " + options);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows = tsv(r.out);
        EXPECT_EQ(rows.size(), 2u) << r.out;
        // The ASSERT macros need a void function, so this helper reports with EXPECT and hands
        // back an empty row. Callers compare the size with 5 and stop there before they index into
        // it.
        if (rows.size() != 2) return Row();
        EXPECT_EQ(rows[0], (Row{"tree", "data_count", "data_nodes", "internal_nodes", "height"}));
        EXPECT_EQ(rows[1].size(), 5u);
        // Quiet: the dimension taken from the first record is said only when that record
        // could be read two ways (two numbers: a 1-d interval or a 2-d point).
        if (options.find("--dim") != std::string::npos || v.empty() || v[0].mbr.size() != 2) {
            EXPECT_EQ(r.err, "");
        } else {
            // A backward search that begins at position 0 can match only at the start, so this
            // tests for a prefix. The same idiom is used throughout these tests.
            EXPECT_EQ(r.err.rfind("quillon build: dimension 1, ", 0), 0u) << r.err;
            // The first line break is also the last character, which proves that exactly one line
            // was written.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
        return rows[1];
    }

    // Turns the name and value rows into a map. Reading a missing name with [] yields an empty
    // string, so a statistic that was not printed shows up as a failed comparison; to test that a
    // name is absent, use count().
    std::map<std::string, std::string> stats(const std::string& tree) const {
        Outcome r = quillon("stats '" + path(tree) + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows = tsv(r.out);
        std::map<std::string, std::string> m;
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) return m;
        EXPECT_EQ(rows[0], (Row{"name", "value"}));
        for (std::size_t i = 1; i < rows.size(); i++) {
            EXPECT_EQ(rows[i].size(), 2u) << r.out;
            if (rows[i].size() == 2) m[rows[i][0]] = rows[i][1];
        }
        return m;
    }

    // The ids of a range query per window, from --ids output.
    std::vector<std::string> range_ids(const std::string& tree, const std::string& windows) const {
        Outcome r = quillon("range '" + path(tree) + "' '" + windows + "' --ids");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Row> rows = tsv(r.out);
        std::vector<std::string> ids;
        // A row of the wrong width becomes a text that no id list can equal, so the caller's
        // comparison fails instead of an index running past the row.
        for (std::size_t i = 1; i < rows.size(); i++) ids.push_back(rows[i].size() == 4 ? rows[i][3] : "<bad row>");
        return ids;
    }
};

// Two rectangles meet unless some dimension separates them. Bounds are closed: [0, 5] and [5, 9]
// meet, [0, 5] and [6, 9] do not. Both vectors must have the same length, because b is indexed by
// the size of a.
bool meets(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t k = 0; k < a.size(); k += 2)
        if (a[k] > b[k + 1] || b[k] > a[k + 1]) return false;
    return true;
}

// The reference answer for a window: a plain scan with no index involved. Ids come back in
// ascending order, and since the tests compare the joined text, the program has to list them in
// that order too.
std::vector<int> brute_range(const std::vector<Object>& data, const std::vector<float>& window) {
    std::vector<int> ids;
    for (const Object& o : data)
        if (meets(o.mbr, window)) ids.push_back(o.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Three modes describe the same tree and must agree: the row printed by build is the reference for
// what stats and check report afterwards from the file.
TEST_F(ToolsTest, BuildThenStatsAndCheckAgree) {
    const unsigned seed = 11;
    Row built = build("t", objects(600, 2, false, seed), "--block-length 256 --cache 16");
    ASSERT_EQ(built.size(), 5u) << "seed " << seed;
    EXPECT_EQ(built[0], path("t"));
    EXPECT_EQ(built[1], "600");
    EXPECT_GE(std::stoi(built[4]), 3) << "small blocks give a deep tree";

    auto s = stats("t");
    EXPECT_EQ(s["dimension"], "2");
    EXPECT_EQ(s["block_length"], "256");
    // The value fits 20-byte entries, four 4-byte bounds and a 4-byte id, placed after the 5 bytes
    // that CheckFindsDamagedDirectoryEntry skips at the start of a node: (256 - 5) / 20 = 12.55,
    // rounded down to 12.
    EXPECT_EQ(s["capacity"], "12");
    EXPECT_EQ(s["data_count"], "600");
    EXPECT_EQ(s["data_node_count"], built[2]);
    EXPECT_EQ(s["internal_node_count"], built[3]);
    EXPECT_EQ(s["root_is_data_node"], "0");
    EXPECT_EQ(s["height"], built[4]);
    EXPECT_EQ(s["level_0_entries"], "600");
    EXPECT_EQ(s["level_0_nodes"], built[2]);
    EXPECT_EQ(s["problems"], "0");
    const int height = std::stoi(built[4]);
    // Levels count up from the data nodes at 0, so the root is at height - 1 and is alone there.
    // With height 3 the levels are 0, 1 and 2, and level_3_nodes must not exist.
    EXPECT_EQ(s["level_" + std::to_string(height - 1) + "_nodes"], "1");
    // count() looks without inserting; [] would create the key and return an empty text.
    EXPECT_EQ(s.count("level_" + std::to_string(height) + "_nodes"), 0u);

    Outcome c = quillon("check '" + path("t") + "'");
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    // The whole output is compared, so the order of the rows and the absence of further ones are
    // part of the expectation.
    EXPECT_EQ(tsv(c.out), (std::vector<Row>{{"status", "detail"},
                                            {"ok", "height " + built[4]},
                                            {"ok", "data_count 600"},
                                            {"ok", "data_nodes " + built[2]},
                                            {"ok", "internal_nodes " + built[3]}}));
    // The index announces itself with a BlockFile line when --verbose is given. Here it must not
    // slip into the results, where a script would try to parse it.
    EXPECT_EQ(c.out.find("BlockFile"), std::string::npos);
    EXPECT_EQ(c.err, "") << "quiet without --verbose";
}

// Every window is answered twice, by the program and by brute_range, and the io column is then
// used to show how many nodes the searches visit.
TEST_F(ToolsTest, RangeIdsMatchBruteForce) {
    const unsigned seed = 23;
    std::vector<Object> data = objects(500, 3, false, seed);
    Row built = build("t", data, "--dim 3 --block-length 512");
    ASSERT_EQ(built.size(), 5u);
    // Data nodes and internal nodes together: the number of reads needed to visit the complete
    // tree once.
    const int nodes = std::stoi(built[2]) + std::stoi(built[3]);

    std::vector<Object> windows = objects(40, 3, false, seed + 1);
    for (Object& w : windows)
        for (std::size_t k = 1; k < w.mbr.size(); k += 2) w.mbr[k] += 60.0f;  // big enough to catch a few
    windows.push_back({41, {-1, 2000, -1, 2000, -1, 2000}});  // everything
    // Being apart in dimension 0 is enough, although the other two dimensions span nearly all the
    // data.
    windows.push_back({42, {2000, 2001, 0, 1000, 0, 1000}});  // nothing
    // Touching an object only at its high corner counts.
    const std::vector<float>& m = data[7].mbr;
    // The low corner of this window is exactly the high corner of data[7], whose id is 8 because
    // ids start at 1. The two share a single point, so a strict comparison anywhere would lose the
    // object. The nine digits written by write() keep the floats equal after the round trip.
    windows.push_back({43, {m[1], m[1] + 5, m[3], m[3] + 5, m[5], m[5] + 5}});
    std::string wfile = write("windows.txt", windows);

    Outcome r = quillon("range '" + path("t") + "' '" + wfile + "' --ids");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Row> rows = tsv(r.out);
    // Has to stop the test on a mismatch, since the loop below takes row i + 1 as the answer to
    // window i, with row 0 being the header.
    ASSERT_EQ(rows.size(), windows.size() + 1);
    EXPECT_EQ(rows[0], (Row{"query", "records", "io", "ids"}));
    for (std::size_t i = 0; i < windows.size(); i++) {
        std::vector<int> expected = brute_range(data, windows[i].mbr);
        const Row& row = rows[i + 1];
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[0], std::to_string(windows[i].id));
        EXPECT_EQ(row[1], std::to_string(expected.size())) << "window " << windows[i].id << " seed " << seed;
        EXPECT_EQ(row[3], join(expected)) << "window " << windows[i].id << " seed " << seed;
        EXPECT_GE(std::stoi(row[2]), 1) << "the root is always read";
    }
    // Window ids run from 1 in file order, so row 41 belongs to window 41. No cache was asked for,
    // hence each node visited counts as one read.
    EXPECT_EQ(rows[41][2], std::to_string(nodes)) << "the whole space reads every node once";
    // Commas are added at both ends so that ",8," matches the id 8 wherever it stands in the list
    // but not 18 or 80.
    EXPECT_NE(("," + rows[43][3] + ",").find(",8,"), std::string::npos) << "the touched object 8";

    // Without --ids three columns; a warm cache that holds the tree reads nothing twice.
    Outcome plain = quillon("range '" + path("t") + "' '" + wfile + "' --cache 1000");
    ASSERT_EQ(plain.status, 0) << plain.err;
    rows = tsv(plain.out);
    EXPECT_EQ(rows[0], (Row{"query", "records", "io"}));
    long long total = 0;
    for (std::size_t i = 1; i < rows.size(); i++) total += std::stoll(rows[i][2]);
    // The window over the whole space forces each node to be read at least once, and the cache of
    // 1000 blocks is larger than the tree, so over all 43 windows the sum is the node count and
    // not more.
    EXPECT_EQ(total, nodes);
}

// The three search methods and the two output layouts are all held against one ranking computed by
// scanning the objects.
TEST_F(ToolsTest, KnnMatchesBruteForceForEverySearch) {
    const unsigned seed = 37;
    std::vector<Object> data = objects(700, 2, true, seed);
    ASSERT_EQ(build("t", data, "--block-length 256").size(), 5u);
    std::vector<Object> queries = objects(30, 2, true, seed + 1);
    std::vector<Object> point_records;
    // A query file for knn holds d plain coordinates, not bounds, so the point is taken from the
    // lows at positions 0 and 2.
    for (const Object& q : queries) point_records.push_back({q.id, {q.mbr[0], q.mbr[2]}});
    std::string pfile = write("points.txt", point_records);

    // Rank order by squared distance; queries whose first four distances tie are skipped.
    // The distances of the first k, from any search, whatever the ties.
    const int k = 3;
    std::vector<std::string> expected;
    std::vector<std::vector<double>> distances;
    for (const Object& q : queries) {
        const float p[2] = {q.mbr[0], q.mbr[2]};
        std::vector<std::pair<float, int>> by_dist;
        // The pair sorts by distance first and by id second, so the reference order is fixed even
        // when distances are equal.
        for (const Object& o : data) by_dist.push_back({mindist_sq(p, o.mbr.data(), 2), o.id});
        std::sort(by_dist.begin(), by_dist.end());
        bool tie = false;
        // With k = 3 this compares ranks 1-2, 2-3 and 3-4. The last pair matters as much as the
        // others: if the third and fourth neighbours are equally far, either one is a correct
        // third answer.
        for (int i = 0; i < k; i++) tie = tie || by_dist[i].first == by_dist[i + 1].first;
        std::vector<int> ids;
        std::vector<double> dist;
        for (int i = 0; i < k; i++) {
            ids.push_back(by_dist[i].second);
            // The ranking works on squared distances while the program prints plain ones, so the
            // root is taken here. It runs in double to keep rounding well under the tolerance used
            // below.
            dist.push_back(std::sqrt(static_cast<double>(by_dist[i].first)));
        }
        // The marker switches off only the comparison of ids. The distances of a tied query are
        // still well defined and are still checked.
        expected.push_back(tie ? "<tie>" : join(ids));
        distances.push_back(dist);
    }
    // Checks one printed distance. The count of used characters must cover the whole cell, so
    // "12abc" fails although stod accepts its beginning. The tolerance is relative, 5e-5 for a
    // distance of 50, with a tiny constant so that it does not shrink to zero for a distance of 0.
    auto expect_distance = [](const std::string& text, double want, const std::string& where) {
        std::size_t used = 0;
        const double got = std::stod(text, &used);
        EXPECT_EQ(used, text.size()) << where;
        EXPECT_NEAR(got, want, 1e-6 * want + 1e-30) << where;
    };
    for (const char* search : {"bf", "df", "hb"}) {
        Outcome r = quillon("knn '" + path("t") + "' '" + pfile + "' --k 3 --search " + search);
        ASSERT_EQ(r.status, 0) << search << ": " << r.err;
        std::vector<Row> rows = tsv(r.out);
        ASSERT_EQ(rows.size(), queries.size() + 1) << search;
        EXPECT_EQ(rows[0], (Row{"query", "io", "ids", "distances"}));
        for (std::size_t i = 0; i < queries.size(); i++) {
            ASSERT_EQ(rows[i + 1].size(), 4u);
            EXPECT_EQ(rows[i + 1][0], std::to_string(queries[i].id));
            EXPECT_GE(std::stoi(rows[i + 1][1]), 1);
            if (expected[i] != "<tie>") {
                EXPECT_EQ(rows[i + 1][2], expected[i]) << search << " query " << queries[i].id << " seed " << seed;
            }
            std::vector<std::string> dist;
            std::stringstream list(rows[i + 1][3]);
            for (std::string x; std::getline(list, x, ',');) dist.push_back(x);
            // Must stop the test when the count is off, because the loop below reads k elements of
            // the list.
            ASSERT_EQ(dist.size(), static_cast<std::size_t>(k)) << rows[i + 1][3];
            // Distances are compared rank by rank, which also verifies that the neighbours are
            // listed from nearest to farthest.
            for (int j = 0; j < k; j++)
                expect_distance(dist[j], distances[i][j], std::string(search) + " query " + rows[i + 1][0]);
        }
    }
    // --long: one row per neighbour, ranked, with the same ids and distances.
    Outcome lr = quillon("knn '" + path("t") + "' '" + pfile + "' --k 3 --long");
    ASSERT_EQ(lr.status, 0) << lr.err;
    std::vector<Row> long_rows = tsv(lr.out);
    // Three neighbours for each of 30 queries plus the header: 91 rows.
    ASSERT_EQ(long_rows.size(), k * queries.size() + 1);
    EXPECT_EQ(long_rows[0], (Row{"query", "io", "rank", "id", "distance"}));
    for (std::size_t i = 0; i < queries.size(); i++) {
        std::vector<std::string> ids;
        for (int j = 0; j < k; j++) {
            // Each query owns a block of k rows after the header. The second neighbour (j = 1) of
            // the third query (i = 2) is row 1 + 3 * 2 + 1 = 8.
            const Row& row = long_rows[1 + k * i + j];
            ASSERT_EQ(row.size(), 5u);
            EXPECT_EQ(row[0], std::to_string(queries[i].id));
            // Ranks are printed from 1 while j counts from 0.
            EXPECT_EQ(row[2], std::to_string(j + 1));
            ids.push_back(row[3]);
            expect_distance(row[4], distances[i][j], "--long query " + row[0]);
        }
        if (expected[i] != "<tie>") {
            EXPECT_EQ(ids[0] + "," + ids[1] + "," + ids[2], expected[i]);
        }
    }
    // More neighbours asked for than stored: only the filled slots are listed.
    Outcome all = quillon("knn '" + path("t") + "' '" + pfile + "' --k 1000 --cache 50");
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<Row> rows = tsv(all.out);
    ASSERT_GE(rows.size(), 2u);
    // A list of n ids has n - 1 commas, so one is added. All 700 stored objects must appear, and
    // none of the 300 slots that stay unfilled.
    EXPECT_EQ(std::count(rows[1][2].begin(), rows[1][2].end(), ',') + 1, 700);
}

// Coordinates near 1e12: squared distances lie far above 1e20, and every search still
// lists the true nearest objects (ranked in double precision; near-ties are skipped).
TEST_F(ToolsTest, KnnFindsTheNearestAtAnyDistance) {
    const unsigned seed = 41;
    // Stretches the coordinates from [0, 1000] to about [0, 1e12], so a gap the size of the data
    // squares to about 1e24. That is far beyond 1e20 yet still well inside the range of a float.
    const float scale = 1e9f;
    std::vector<Object> data = objects(700, 2, false, seed);
    for (Object& o : data)
        for (float& x : o.mbr) x *= scale;
    ASSERT_EQ(build("t", data, "--block-length 256").size(), 5u);
    // The first two queries sit at opposite corners of the data and the third lies far outside it,
    // 4e12 to the left, so that even its nearest object has a squared distance of at least 1.6e25.
    std::vector<Object> point_records = {{1, {0.0f, 0.0f}}, {2, {1e12f, 1e12f}}, {3, {-4e12f, 5e11f}}};
    // Five more points from within the data. Their ids 1 to 5 are shifted by 3 to follow the
    // hand-written ones.
    for (const Object& q : objects(5, 2, true, seed + 1)) point_records.push_back({q.id + 3, {q.mbr[0] * scale, q.mbr[2] * scale}});
    std::string pfile = write("points.txt", point_records);

    const int k = 3;
    std::vector<std::string> expected;
    for (const Object& q : point_records) {
        std::vector<std::pair<double, int>> by_dist;
        for (const Object& o : data) {
            double sum = 0;
            for (int i = 0; i < 2; i++) {
                // The values are widened to double before the subtraction, so neither the
                // difference nor its square is rounded to float precision.
                const double x = q.mbr[i], lo = o.mbr[2 * i], hi = o.mbr[2 * i + 1];
                // The gap is the distance to the interval along one axis, and 0 inside it. For lo
                // = 8 and hi = 10, x = 5 gives 3, x = 12 gives 2 and x = 9 gives 0.
                const double gap = x < lo ? lo - x : (x > hi ? x - hi : 0.0);
                sum += gap * gap;
            }
            by_dist.push_back({sum, o.id});
        }
        std::sort(by_dist.begin(), by_dist.end());
        bool tie = false;
        // The threshold is relative because the magnitudes are huge: around a squared distance of
        // 1e24, two neighbours closer together than 1e18 count as tied. A fixed threshold would
        // mean nothing at this scale.
        for (int i = 0; i < k; i++) tie = tie || by_dist[i + 1].first - by_dist[i].first < 1e-6 * by_dist[i + 1].first;
        std::vector<int> ids;
        for (int i = 0; i < k; i++) ids.push_back(by_dist[i].second);
        expected.push_back(tie ? "<tie>" : join(ids));
    }
    // Makes sure that at least the first query is really compared, as a tied one is passed over in
    // the loop below.
    ASSERT_NE(expected[0], "<tie>");
    for (const char* search : {"bf", "df", "hb"}) {
        Outcome r = quillon("knn '" + path("t") + "' '" + pfile + "' --k 3 --search " + search);
        ASSERT_EQ(r.status, 0) << search << ": " << r.err;
        std::vector<Row> rows = tsv(r.out);
        ASSERT_EQ(rows.size(), point_records.size() + 1) << search;
        for (std::size_t i = 0; i < point_records.size(); i++) {
            ASSERT_EQ(rows[i + 1].size(), 4u);
            if (expected[i] != "<tie>") {
                EXPECT_EQ(rows[i + 1][2], expected[i]) << search << " query " << point_records[i].id << " seed " << seed;
            }
        }
    }
}

// Takes records out and puts them back. After each step the tree has to answer like a scan over
// the objects that should be in it, and check has to accept its structure.
TEST_F(ToolsTest, DeleteThenInsertKeepsCountsAndAnswers) {
    const unsigned seed = 41;
    std::vector<Object> data = objects(400, 2, false, seed);
    ASSERT_EQ(build("t", data, "--block-length 256").size(), 5u);
    // The objects with ids 1 to 150; the other 250 stay in the tree.
    std::vector<Object> gone(data.begin(), data.begin() + 150);
    std::vector<Object> del = gone;
    Object moved = data[200];
    moved.mbr[0] -= 1.0f;           // right id, other rectangle
    // This record and the next show that a deletion needs both the id and the rectangle to match.
    // Each is half right, so both are counted as not found and data[200] and data[300] stay
    // stored.
    del.push_back(moved);
    del.push_back({9999, data[300].mbr});  // right rectangle, unknown id
    std::string dfile = write("delete.txt", del);

    Outcome r = quillon("delete '" + path("t") + "' '" + dfile + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // 150 real records plus the two half-matching ones make 152 read. Records that are not found
    // do not turn the run into a failure: the exit status is still 0.
    EXPECT_EQ(tsv(r.out), (std::vector<Row>{{"records", "removed", "not_found"}, {"152", "150", "2"}}));

    std::string everything = write("all.txt", {{1, {-1, 2000, -1, 2000}}});
    std::vector<Object> kept(data.begin() + 150, data.end());
    // range_ids returns one text per window, and the file holds a single window, hence the vector
    // of one element.
    EXPECT_EQ(range_ids("t", everything), std::vector<std::string>{join(brute_range(kept, {-1, 2000, -1, 2000}))});
    Outcome c = quillon("check '" + path("t") + "'");
    EXPECT_EQ(c.status, 0) << c.out;
    // The line break in the searched text matters: without it, a count such as 2500 would match as
    // well.
    EXPECT_NE(c.out.find("ok\tdata_count 250\n"), std::string::npos) << c.out;

    // Deleting the same records again finds none of them.
    r = quillon("delete '" + path("t") + "' '" + dfile + "'");
    EXPECT_EQ(tsv(r.out), (std::vector<Row>{{"records", "removed", "not_found"}, {"152", "0", "152"}}));

    Outcome ins = quillon("insert '" + path("t") + "' '" + write("again.txt", gone) + "' --cache 8");
    ASSERT_EQ(ins.status, 0) << ins.err;
    EXPECT_EQ(tsv(ins.out), (std::vector<Row>{{"records", "data_count"}, {"150", "400"}}));
    // With the 150 records back, the answer must equal that of the full data set, whatever shape
    // the tree has taken through the deletions and insertions.
    EXPECT_EQ(range_ids("t", everything), std::vector<std::string>{join(brute_range(data, {-1, 2000, -1, 2000}))});
    EXPECT_EQ(quillon("check '" + path("t") + "'").status, 0);
}

// A bad record in the middle of an insert. Without --commit-every the entire run is rolled back;
// with it, what was committed before the bad record stays. All cases run on one tree, so each
// starts from what the previous one left.
TEST_F(ToolsTest, MalformedRecordUndoesTheRunOrKeepsWhatWasCommitted) {
    ASSERT_EQ(build("t", objects(100, 2, false, 5), "").size(), 5u);
    struct Case {
        const char* text;
        const char* message;
        const char* options;
        int kept;  // records stored when the bad one stops the run
    };
    const Case cases[] = {
        {"1001 1 2 3 4\n1002 1 2 3 4\n1003 1 2 x 4\n1004 1 2 3 4\n", "line 3: value 3, 'x', is not a number", "", 0},
        {"1005 1 2 3 4\n\n1006 5 2 3 4\n", "line 3: low exceeds high in dimension 0", "", 0},
        {"1007 1 2 3", "line 1: 3 numbers after the identifier; a 2-d data set holds 4", "", 0},
        {"1.5 1 2 3 4\n", "line 1: the identifier '1.5' is not an integer", "", 0},
        {"1011 1 2 3 4\n1012 1 2 3 4\n1013 1 2 3 4\nx\n", "line 4: the identifier 'x'", "--commit-every 2", 2},
        {"1014 1 2 3 4\n1015 1 2 3 4\nx\n", "line 3: the identifier 'x'", "--commit-every 1 --no-sync", 2},
    };
    int expected_count = 100;
    for (const Case& c : cases) {
        Outcome r = quillon("insert '" + path("t") + "' '" + write_text("bad.txt", c.text) + "' " + c.options);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The message has to tell the user which of the two outcomes happened, and the count in it
        // must be that of the committed records, not of the records read.
        EXPECT_NE(r.err.find(c.kept == 0 ? "the tree is left as it was"
                                         : "the tree keeps the " + std::to_string(c.kept) +
                                               " records inserted up to the last commit"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        // Carries the kept records over to the next case: the count stays at 100 for four cases,
        // then becomes 102 and finally 104.
        expected_count += c.kept;
        EXPECT_EQ(stats("t")["data_count"], std::to_string(expected_count)) << c.text;
        EXPECT_EQ(quillon("check '" + path("t") + "'").status, 0) << "closed properly after: " << c.text;
        // The journal stands beside the tree while a run can still be undone. One left behind
        // would mean the failed run did not finish its rollback or commit.
        EXPECT_FALSE(fs::exists(path("t") + "-journal"));
    }
    Outcome r = quillon("delete '" + path("t") + "' '" + write_text("bad.txt", "1001 1 2 3 4\nabc\n") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad.txt, line 2: the identifier 'abc'"), std::string::npos) << r.err;
    EXPECT_EQ(stats("t")["data_count"], std::to_string(expected_count)) << "the deletion before it is undone";
}

// The shell's BUILD reads its text as it comes, so it can store values no update
// writes: check names each such object, stats counts it, and an insert, which spreads
// no structural damage from them, still goes ahead.
TEST_F(ToolsTest, CheckNamesStoredValuesNoUpdateWrites) {
    // Object 4 is the only well-formed record. The others cover a NaN low, a low above its high, a
    // negative infinity as high, and infinity on both sides.
    write_text("bad.txt", "1 nan 2 0 1\n2 5 3 0 1\n3 0 1 0 -inf\n4 0 1 0 1\n5 inf inf 0 1\n");
    testing_support::RunOptions shell;
    // Running inside the scratch directory lets the dialogue below use the bare names sb and
    // bad.txt, and places the tree where path("sb") finds it.
    shell.cwd = dir;
    // The shell takes its answers from standard input, one per line, so their order has to follow
    // the order in which it asks.
    shell.input = "BUILD\nsb\nbad.txt\n2\n1024\n0\ny\nEXIT\ny\n";
    ASSERT_EQ(testing_support::run_program("shell", shell).status, 0);
    Outcome c = quillon("check '" + path("sb") + "'");
    EXPECT_EQ(c.status, 1);
    const std::string tail = ", which no update stores and queries may not find\n";
    // Five objects fit into one data node, so all the problems lie in block 0 at level 0. Entries
    // keep the order of the file and count from 0, so entry 0 is object 1. Entry 3, the
    // well-formed object 4, must be missing from the list.
    EXPECT_EQ(c.out, "status\tdetail\n"
                     "problem\tblock 0 (level 0): entry 0 (object 1) has a value that is not finite in dimension 0 (nan, 2)" +
                         tail +
                         "problem\tblock 0 (level 0): entry 1 (object 2) has low > high in dimension 0 (5, 3)" + tail +
                         "problem\tblock 0 (level 0): entry 2 (object 3) has a value that is not finite in dimension 1 "
                         "(0, -inf)" +
                         tail +
                         "problem\tblock 0 (level 0): entry 4 (object 5) has a value that is not finite in dimension 0 "
                         "(inf, inf)" +
                         tail);
    EXPECT_EQ(stats("sb")["problems"], "4");
    Outcome i = quillon("insert '" + path("sb") + "' '" + write_text("one.txt", "9 0 1 0 1\n") + "'");
    EXPECT_EQ(i.status, 0) << i.err;
    // Five stored objects and the new one make 6, which shows that the malformed ones are counted
    // like the others.
    EXPECT_EQ(i.out, "records\tdata_count\n1\t6\n");
}

// Changes a single float in a copy of the tree file and expects check to report it. The test
// addresses bytes directly, so it depends on the layout of the file and has to change together
// with it.
TEST_F(ToolsTest, CheckFindsDamagedDirectoryEntry) {
    // Must equal the --block-length given to the build, because the file offsets below are
    // computed from it.
    const int L = 256;
    ASSERT_EQ(build("t", objects(600, 2, false, 7), "--block-length 256").size(), 5u);
    // The damage goes into a copy, so the untouched original can be checked at the end to show
    // that the problems come from the changed bytes alone.
    fs::copy_file(path("t"), path("damaged"));
    std::fstream f(path("damaged"), std::ios::in | std::ios::out | std::ios::binary);
    unsigned char bytes[4];
    // The block number of the root is the 4-byte integer at byte 25 of the file. The file's first
    // block is not a tree node, so block n starts at (n + 1) * L; a root in block 3 would begin at
    // byte 1024.
    f.seekg(25);
    f.read(reinterpret_cast<char*>(bytes), 4);
    const long long root = get_i32(bytes);
    char level = 0;
    f.seekg((root + 1) * L);
    f.get(level);
    // The first byte of a node is its level. A root at level 0 would hold objects and not
    // children, and then there would be no cover to falsify.
    ASSERT_GT(level, 0) << "the root must be a directory node";
    // Widen the first entry's low0 so it is no longer the exact cover of its child.
    const long long at = (root + 1) * L + 5;
    // Five bytes into the node its entries begin, and the first float there is the low bound of
    // the first entry in dimension 0.
    f.seekg(at);
    f.read(reinterpret_cast<char*>(bytes), 4);
    // Lowering the bound keeps the rectangle finite and its low below its high. What breaks is the
    // rule that an entry is the exact cover of its child, so check has to compare the two levels
    // to notice.
    put_f32(bytes, get_f32(bytes) - 50.0f);
    // A file stream needs a positioning call between reading and writing, so this seek is required
    // by the switch of direction as well as by the read having moved on four bytes.
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(bytes), 4);
    // Writes the change out before the program opens the file.
    f.close();

    Outcome bad = quillon("check '" + path("damaged") + "'");
    EXPECT_EQ(bad.status, 1);
    std::vector<Row> rows = tsv(bad.out);
    ASSERT_GE(rows.size(), 2u) << bad.out << bad.err;
    EXPECT_EQ(rows[0], (Row{"status", "detail"}));
    // Once there are problems, the "ok" summary rows must not be printed, so that a script can
    // take every row as a problem.
    for (std::size_t i = 1; i < rows.size(); i++) EXPECT_EQ(rows[i][0], "problem") << bad.out;
    // One row per problem after the header, so stats has to arrive at the same number as check.
    EXPECT_EQ(stats("damaged")["problems"], std::to_string(rows.size() - 1));
    EXPECT_EQ(quillon("check '" + path("t") + "'").status, 0);
}

// Exit status 2 stands for a command line that cannot be understood and comes with the usage text;
// status 1 stands for a run that failed on its files. In both cases standard output stays empty.
TEST_F(ToolsTest, UsageHelpAndFailures) {
    ASSERT_EQ(build("t", objects(50, 2, false, 3), "").size(), 5u);
    const std::string tree = "'" + path("t") + "'";
    const std::string data = "'" + path("t.txt") + "'";
    const std::string text_file = write_text("text.rt", "this is not a tree file, only some text\n");
    const std::uintmax_t tree_size = fs::file_size(path("t"));
    struct Case {
        std::string args;
        int status;
        const char* message;  // expected on stderr
    };
    // The first case is a valid number that leads to a useless tree: by the same sum as for the
    // capacity of 12, a 64-byte block holds (64 - 5) / 20 = 2 whole entries. The file t.txt serves
    // as data, windows and points alike, because the cases that use it must be refused for another
    // reason.
    const Case cases[] = {
        {"build " + data + " '" + path("new") + "' --block-length 64", 2, "give 2 entries per node"},
        {"build " + data + " '" + path("new") + "' --dim two", 2, "invalid value 'two' for --dim"},
        {"build " + data, 2, "missing argument TREE"},
        {"range " + tree + " " + data + " --frobnicate", 2, "unknown option '--frobnicate'"},
        {"range " + tree + " " + data + " --cache", 2, "option --cache needs a value"},
        {"knn " + tree + " " + data, 2, "option --k is required"},
        {"knn " + tree + " " + data + " --k 0", 2, "invalid value '0' for --k"},
        {"knn " + tree + " " + data + " --k 3 --search xx", 2, "invalid value 'xx' for --search: one of bf, df, hb"},
        {"stats " + tree + " extra", 2, "unexpected argument 'extra'"},
        {"build " + data + " " + tree, 1, "exists"},
        {"build '" + path("missing.txt") + "' '" + path("new") + "'", 1, "cannot open data file"},
        {"range '" + path("missing.rt") + "' " + data, 1, "cannot open tree file"},
        {"check '" + text_file + "'", 1, "not a tree file"},
        {"insert " + tree + " '" + path("missing.txt") + "'", 1, "cannot open data file"},
    };
    for (const Case& c : cases) {
        Outcome r = quillon(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // A failure with status 1 is not required to show the usage text, as the command line
        // itself was in order.
        if (c.status == 2) {
            EXPECT_NE(r.err.find("usage: quillon"), std::string::npos) << c.args;
        }
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_EQ(fs::file_size(path("t")), tree_size) << "an existing tree is never appended to";
    // Several cases name this file as the tree to build. None of them may leave one behind, not
    // even an empty one.
    EXPECT_FALSE(fs::exists(path("new")));

    for (const char* mode : {"build", "insert", "delete", "range", "knn", "check", "stats"}) {
        Outcome r = quillon(std::string(mode) + " --help");
        EXPECT_EQ(r.status, 0) << mode;
        // Help that was asked for is a result: it goes to standard output with status 0, and
        // begins with the usage of the very mode that was named.
        EXPECT_EQ(r.out.rfind(std::string("usage: quillon ") + mode + " ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "") << mode;
    }
}

// Every generator kind read back by the mode that consumes it, and nothing in between.
TEST_F(ToolsTest, EveryGeneratedKindIsReadByItsMode) {
    const std::string g = "generate ";
    // The same arguments, seed included, come back in the delete case below. That case works only
    // because the generator then writes the identical 300 records.
    ASSERT_EQ(quillon(g + "data --dist uniform --count 300 --seed 3 -o '" + path("d2.txt") + "'").status, 0);
    ASSERT_EQ(quillon(g + "data --dist gaussian --dim 3 --points --count 200 -o '" + path("d3.txt") + "'").status, 0);
    ASSERT_EQ(quillon("build '" + path("d2.txt") + "' '" + path("t2") + "' --dim 2").status, 0);
    Outcome b3 = quillon("build '" + path("d3.txt") + "' '" + path("t3") + "' --verbose");
    ASSERT_EQ(b3.status, 0) << b3.err;
    EXPECT_NE(b3.err.find("quillon build: dimension 3, from the first record of"), std::string::npos) << b3.err;
    // The cases depend on their order. The insert brings t2 from 300 to 340 objects, and the
    // delete then removes the original 300, so the queries after it run on the 40 clustered ones.
    // The expected texts such as "\n30\t" look for the row of the last query, which shows that the
    // whole file was processed.
    struct Case {
        const char* generate;  // the generator's arguments, without -o
        const char* tree;
        std::string consume;   // the mode that reads the file F, then its options
        std::string expect;    // in its standard output
    } cases[] = {
        {"data --dist clustered --count 40 --seed 4", "t2", "insert TREE F", "records\tdata_count\n40\t340\n"},
        {"data --dist uniform --count 300 --seed 3", "t2", "delete TREE F", "records\tremoved\tnot_found\n300\t300\t0\n"},
        {"workload --kind window --count 30", "t2", "range TREE F", "\n30\t"},
        {"workload --kind window --dim 3 --count 30", "t3", "range TREE F", "\n30\t"},
        {"workload --kind point --count 25", "t2", "knn TREE F --k 3", "\n25\t"},
        {"workload --kind point --dim 3 --count 25", "t3", "knn TREE F --k 3", "\n25\t"},
        {"workload --kind window --count 30", "t2", "range_workload F TREE 10", "30 queries, average cost:"},
        {"workload --kind window --dim 3 --count 30", "t3", "range_workload F TREE 10", "30 queries, average cost:"},
        {"workload --kind moving-window --count 30", "t2", "range_workload F TREE 10", "30 queries, average cost:"},
        {"workload --kind moving-window --count 30", "t2", "window_workload F TREE 10", "5 queries, average cost:"},
        {"workload --kind moving-window --dim 3 --count 30", "t3", "window_workload F TREE 10", "5 queries, average cost:"},
        {"workload --kind moving-point --count 30", "t2", "influence_workload F TREE 10", "30 queries, average cost:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.generate) + " -> " + c.consume);
        ASSERT_EQ(quillon(g + c.generate + " -o '" + path("f.txt") + "'").status, 0);
        std::string args = c.consume;
        args.replace(args.find("TREE"), 4, "'" + path(c.tree) + "'");
        // The space before F keeps the search from hitting a capital F inside a word. It is put
        // back by the replacement, so the arguments remain separated.
        args.replace(args.find(" F"), 2, " '" + path("f.txt") + "'");
        Outcome r = quillon(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
        // The workload modes are left out here; for them only the status and the text on standard
        // output are checked.
        if (c.consume.find("_workload") == std::string::npos) {
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_EQ(quillon("check '" + path("t2") + "'").status, 0);
}

// Bad records, per mode: each is refused at its line, naming the file and what is
// wrong, with exit status 1; a tree keeps what it held.
TEST_F(ToolsTest, BadRecordsAreRefusedWithFileLineAndReason) {
    ASSERT_EQ(build("t", objects(60, 2, false, 9), "--dim 2").size(), 5u);
    const std::string tree = path("t");
    const std::string before = read_file(tree);
    // Describes how a mode is called and what its records look like, so that one loop can build
    // fitting bad files for all eight modes.
    struct Mode {
        std::string command;  // {F} is the file
        // In two dimensions a rectangle takes 4 numbers and a query point 2, while the moving
        // windows and the influence queries take 8.
        int values;           // numbers after the identifier
        bool bounds;          // the values are low/high pairs
        std::string low_high; // the refusal of low > high
    } modes[] = {
        {"build {F} '" + path("new") + "' --dim 2", 4, true, "low exceeds high in dimension 0"},
        {"insert '" + tree + "' {F}", 4, true, "low exceeds high in dimension 0"},
        {"delete '" + tree + "' {F}", 4, true, "low exceeds high in dimension 0"},
        {"range '" + tree + "' {F}", 4, true, "low exceeds high in dimension 0"},
        {"knn '" + tree + "' {F} --k 2", 2, false, ""},
        {"range_workload {F} '" + tree + "' 0", 4, true, "the window's low exceeds its high in dimension 0"},
        {"window_workload {F} '" + tree + "' 0", 8, true, "the window's low exceeds its high in dimension 0"},
        {"influence_workload {F} '" + tree + "' 0", 8, false, ""},
    };
    // Builds n values that alternate between 1 and 2 after a chosen first one. values(4, "1")
    // gives "1 2 1 2", a proper pair in each dimension; values(4, "5") gives "5 2 1 2", whose low
    // exceeds its high in dimension 0.
    auto values = [](int n, const char* first) {
        std::string s = first;
        for (int i = 1; i < n; i++) s += i % 2 ? " 2" : " 1";
        return s;
    };
    for (const Mode& m : modes) {
        const std::string good = "7 " + values(m.values, "1") + "\n";
        struct Bad {
            std::string text;
            std::string message;
        };
        // In order: a value too many; an identifier with a fraction, after a blank line that still
        // counts; a NaN; a number above the largest float, about 3.4e38; a value too few in a last
        // line without a line break; and an empty file. Where a good record comes first, the
        // reported line must not be the first. For knn a value too few leaves one, hence the
        // singular "number".
        std::vector<Bad> bad = {
            {"7 " + values(m.values + 1, "1") + "\n", "line 1: " + std::to_string(m.values + 1) + " numbers after the identifier"},
            {good + "\n1.5 " + values(m.values, "1") + "\n", "line 3: the identifier '1.5' is not an integer"},
            {good + "8 " + values(m.values, "nan") + "\n", "line 2: value 1, 'nan', is not a finite float"},
            {good + "8 " + values(m.values, "1e39") + "\n", "line 2: value 1, '1e39', is not a finite float"},
            {good + "8 " + values(m.values - 1, "1"),
             "line 2: " + std::to_string(m.values - 1) + (m.values == 2 ? " number" : " numbers") +
                 " after the identifier"},
            {"", "f.txt: no records (the file is empty)"},
        };
        // Swapped bounds can be tested only where the mode reads the values as low and high pairs;
        // a point has none.
        if (m.bounds) bad.push_back({good + "8 " + values(m.values, "5") + "\n", "line 2: " + m.low_high});
        for (const Bad& b : bad) {
            std::string args = m.command;
            // The same file is overwritten for every case, so each run sees just the text of its
            // own case.
            args.replace(args.find("{F}"), 3, "'" + write_text("f.txt", b.text) + "'");
            SCOPED_TRACE(args + " on:\n" + b.text);
            Outcome r = quillon(args);
            EXPECT_EQ(r.status, 1);
            const std::string mode = m.command.substr(0, m.command.find(' '));
            EXPECT_EQ(r.err.rfind("quillon " + mode + ": ", 0), 0u) << r.err;
            // With a bad record the file name is followed by a line number. An empty file has no
            // line to name, so a colon follows directly.
            EXPECT_NE(r.err.find(path("f.txt") + (b.text.empty() ? ":" : ", ")), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
            if (mode.find("_workload") != std::string::npos) {
                // The complete query file has to be read before the first query runs, otherwise
                // the results of the good record in front of the bad one would already be printed.
                EXPECT_EQ(r.out, "") << "refused before any query";
            }
            EXPECT_EQ(read_file(tree).size(), before.size());
            // Clears whatever a build may have left, since build refuses a tree file that already
            // exists and the next case would then fail for the wrong reason. Removing a file that
            // is not there is no error.
            fs::remove(path("new"));
        }
    }
    // Refused records change nothing the tree held: the good ones before them stay.
    EXPECT_EQ(quillon("check '" + tree + "'").status, 0);
    // A 5-d file given to a 2-d build is refused at line 1 with both counts, before a tree exists.
    const std::string p5 = write("p5.txt", objects(3, 5, true, 4));
    Outcome r = quillon("build '" + p5 + "' '" + path("new") + "' --dim 2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("p5.txt, line 1: 10 numbers after the identifier; a 2-d data set holds 4"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(path("new")));
}

// Success is quiet: results on standard output, nothing on standard error; --verbose
// adds the index's lines and one summary line, --stats the same summary as JSON.
TEST_F(ToolsTest, QuietUnlessVerbose) {
    ASSERT_EQ(build("t", objects(200, 2, false, 12), "--dim 2 --block-length 256").size(), 5u);
    const std::string tree = "'" + path("t") + "'";
    const std::string data = "'" + write("more.txt", objects(20, 2, false, 13)) + "'";
    const std::string windows = "'" + write_text("w.txt", "1 0 500 0 500\n2 100 900 100 900\n") + "'";
    const std::string points = "'" + write_text("p.txt", "1 5 5\n") + "'";
    // Every command runs twice, first quietly and then with --verbose, and all of them share one
    // tree. The insert comes before the delete so that the delete has records to find.
    for (const std::string& args : {"insert " + tree + " " + data, "delete " + tree + " " + data,
                                   "range " + tree + " " + windows, "knn " + tree + " " + points + " --k 2",
                                   "check " + tree, "stats " + tree, "draw " + tree + " -o '" + path("t.svg") + "'"}) {
        SCOPED_TRACE(args);
        Outcome quiet = quillon(args);
        EXPECT_EQ(quiet.status, 0) << quiet.err;
        EXPECT_EQ(quiet.err, "");
        EXPECT_NE(quiet.out, "");
        Outcome loud = quillon(args + " --verbose --stats '" + path("s.json") + "'");
        EXPECT_EQ(loud.status, 0);
        // Only the header line is compared. The second run of an update works on a tree the first
        // has already changed: the insert, for example, reports 220 objects and then 240.
        EXPECT_EQ(loud.out.substr(0, loud.out.find('\n')), quiet.out.substr(0, quiet.out.find('\n')));
        EXPECT_EQ(loud.err.rfind("BlockFile Version 1.0\n", 0), 0u) << loud.err;
        EXPECT_NE(loud.err.find("This R-Tree contains"), std::string::npos) << loud.err;
        const std::string mode = args.substr(0, args.find(' '));
        const std::string summary = "quillon " + mode + ": done, ";
        const std::size_t at = loud.err.rfind(summary);
        ASSERT_NE(at, std::string::npos) << loud.err;
        // No line break may follow the summary line other than its own, so the first one found
        // after it must be the last character.
        EXPECT_EQ(loud.err.find('\n', at), loud.err.size() - 1) << "the summary is the last line";
        const std::string json = read_file(path("s.json"));
        EXPECT_EQ(json.rfind("{\"mode\": \"" + mode + "\", \"status\": 0, \"records\": ", 0), 0u) << json;
        EXPECT_NE(json.find("\"seconds\": "), std::string::npos) << json;
    }
    // The range summary counts the queries and their io.
    Outcome r = quillon("range " + tree + " " + windows + " --verbose");
    long long io = 0;
    // The header row is recognised by its first cell, and the io column is the third.
    for (const Row& row : tsv(r.out))
        if (row[0] != "query") io += std::stoll(row[2]);
    // The io in the summary must be the sum over both windows, so it is computed from the rows of
    // the same run and not fixed as a number.
    EXPECT_NE(r.err.find("quillon range: done, 2 records, " + std::to_string(io) + " io, "), std::string::npos)
        << r.err;
}

// A picture with one mark per node and per stored object (or a counted sample of
// them), a legend with each level, and the window option.
TEST_F(ToolsTest, DrawWritesOneRectanglePerNodeAndObject) {
    Row built = build("t", objects(300, 2, false, 14), "--dim 2 --block-length 256");
    ASSERT_EQ(built.size(), 5u);
    std::map<std::string, std::string> s = stats("t");
    const int height = std::stoi(s["height"]);
    // Counts the marks between the opening of a group and the next closing tag. A missing group
    // gives -1 and an empty one 0, so a comparison with 0 demands that the group is there but
    // holds nothing.
    auto count = [](const std::string& svg, const std::string& group) {
        const std::size_t start = svg.find("<g class=\"" + group + "\"");
        if (start == std::string::npos) return -1;
        const std::size_t end = svg.find("</g>", start);
        int n = 0;  // rectangles, and round marks for what is a point at the picture's scale
        // When no further mark exists, find returns the largest possible position, which is not
        // below the end of the group, and the inner loop stops.
        for (const char* mark : {"<rect ", "<circle "})
            for (std::size_t at = svg.find(mark, start); at < end; at = svg.find(mark, at + 1)) n++;
        return n;
    };
    // The three cases separate what each option affects: --max-objects thins out the objects but
    // not the nodes, and --level 0 hides the nodes of the upper levels while all objects are still
    // drawn.
    struct Case {
        std::string options;
        int objects_drawn;  // -1: all 300
    } cases[] = {{"", -1}, {"--max-objects 40", 40}, {"--level 0", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Outcome r = quillon("draw '" + path("t") + "' -o '" + path("t.svg") + "' " + c.options);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string svg = read_file(path("t.svg"));
        EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
        EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
        // The number of object marks expected in the picture, which must also be the number
        // reported in the output row.
        const int objects = c.objects_drawn < 0 ? 300 : c.objects_drawn;
        EXPECT_EQ(count(svg, "data"), objects);
        if (c.objects_drawn >= 0) {
            EXPECT_NE(svg.find(">data: 300 objects</text>"), std::string::npos);
            EXPECT_NE(svg.find(">an even sample of 40 drawn</text>"), std::string::npos);
        }
        for (int level = 0; level < height; level++) {
            const std::string nodes = s["level_" + std::to_string(level) + "_nodes"];
            // The legend is expected for every level, drawn or not; only the rectangles depend on
            // this flag.
            const bool drawn = c.options != "--level 0" || level == 0;
            EXPECT_EQ(count(svg, "level-" + std::to_string(level)), drawn ? std::stoi(nodes) : 0) << level;
            EXPECT_NE(svg.find("level " + std::to_string(level) + (level == 0 ? " (data)" : "") + ": " + nodes +
                               (nodes == "1" ? " node" : " nodes") + ", mean fill "),
                      std::string::npos)
                << "legend of level " << level;
        }
        // Access through at() throws if the row or cell is missing, which the test framework
        // reports as a failure instead of reading past the end.
        EXPECT_EQ(tsv(r.out).at(1).at(2), std::to_string(objects));
    }
    // A window draws what meets it; a 3-d tree says which dimensions are shown.
    Outcome w = quillon("draw '" + path("t") + "' -o '" + path("w.svg") + "' --window 0 100 0 100");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_LT(count(read_file(path("w.svg")), "data"), 300);
    EXPECT_NE(read_file(path("w.svg")).find("window [0, 100] x [0, 100]"), std::string::npos);
    ASSERT_EQ(build("t3", objects(50, 3, false, 15), "--dim 3").size(), 5u);
    ASSERT_EQ(quillon("draw '" + path("t3") + "' -o '" + path("t3.svg") + "'").status, 0);
    EXPECT_NE(read_file(path("t3.svg")).find("(dimensions 0 and 1 of 3)"), std::string::npos);
    // Three values where four are needed, which counts as a mistake in the command line and
    // therefore ends with status 2.
    Outcome bad = quillon("draw '" + path("t") + "' -o x.svg --window 0 100 0");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("option --window needs the values X0 X1 Y0 Y1"), std::string::npos) << bad.err;
}

// The workload modes on a 5-d tree: window and range answers equal a brute force (the
// query buffer holds 4*d floats), the influence workload, whose kernels are 2-d, is refused.
TEST_F(ToolsTest, WorkloadModesOnAFiveDimensionalTree) {
    const unsigned seed = 16;
    std::vector<Object> data = objects(400, 5, false, seed);
    ASSERT_EQ(build("t5", data, "--dim 5").size(), 5u);
    // Windows of 10 values, the same windows moving (20 values).
    std::vector<Object> windows = objects(12, 5, false, seed + 1), moving;
    for (Object& w : windows) {
        // Windows have to be wide in five dimensions: a side of 300 out of 1000 covers only 0.3^5,
        // about 0.24 percent of the space, so narrower ones would meet hardly any of the 400
        // objects.
        for (std::size_t k = 1; k < w.mbr.size(); k += 2) w.mbr[k] += 300.0f;
        Object m = w;
        // Appends one speed per bound in the same low, high order: lows move at -0.5 and highs at
        // 1.5, so each window grows as it moves. With the 10 bounds this makes the 20 values of a
        // moving record.
        for (int k = 0; k < 10; k++) m.mbr.push_back(k % 2 ? 1.5f : -0.5f);
        moving.push_back(m);
    }
    const std::string wfile = write("w5.txt", windows), mfile = write("m5.txt", moving);
    Outcome ranges = quillon("range '" + path("t5") + "' '" + wfile + "' --ids");
    ASSERT_EQ(ranges.status, 0) << ranges.err;
    std::vector<Row> rows = tsv(ranges.out);
    ASSERT_EQ(rows.size(), windows.size() + 1);
    long long io = 0;
    for (std::size_t i = 0; i < windows.size(); i++) {
        EXPECT_EQ(rows[i + 1][3], join(brute_range(data, windows[i].mbr))) << "seed " << seed;
        io += std::stoll(rows[i + 1][2]);
    }
    // The range workload reads every node the range mode reads, for windows and moving windows alike.
    char expected[64];
    // The expected line is formatted with the same number of decimals as the program prints, so
    // the averages can be compared as text.
    std::snprintf(expected, sizeof expected, "12 queries, average cost:%f\n", static_cast<double>(io) / 12);
    // Both files start with the same bounds, and a range search has no use for the speeds, so the
    // two runs must give the same average.
    for (const std::string& f : {wfile, mfile}) {
        Outcome r = quillon("range_workload '" + f + "' '" + path("t5") + "' 0");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
    }
    Outcome wl = quillon("window_workload '" + mfile + "' '" + path("t5") + "' 0");
    EXPECT_EQ(wl.status, 0) << wl.err;
    // The window workload reports 5 queries although the file holds 12 windows, just as it does
    // for the 30 generated ones in EveryGeneratedKindIsReadByItsMode.
    EXPECT_NE(wl.out.find("5 queries, average cost:"), std::string::npos) << wl.out;
    Outcome inf = quillon("influence_workload '" + mfile + "' '" + path("t5") + "' 0");
    EXPECT_EQ(inf.status, 1);
    EXPECT_EQ(inf.err, "quillon influence_workload: tree file " + path("t5") + " is 5-d; the influence kernels are 2-d\n");
    EXPECT_EQ(inf.out, "");

    // In process, the window workload's search against every stored object.
    Cache cache(0, 1024);
    // The cache is declared before the tree that is given its address, so it is destroyed after
    // it.
    RTree tree(path("t5").c_str(), &cache);
    WindowQueries queries(5);
    // Room for 10 bounds and 10 speeds. Only the first half is ever overwritten, so the speeds
    // stay 0 and stored objects count as standing still.
    std::vector<float> buffer(20, 0.0f);
    for (const Object& m : moving) {
        std::vector<float> expected_values;
        for (const Object& o : data) {
            std::copy(o.mbr.begin(), o.mbr.end(), buffer.begin());
            float v = window_data_kernel(buffer.data(), m.mbr.data(), nullptr, 5);
            // A kernel value of 1e20 or more does not count as an answer, so such objects are left
            // out of the expected list.
            if (v < 1e20f) expected_values.push_back(v);
        }
        std::sort(expected_values.begin(), expected_values.end());
        // The search has 20 result slots, so only the 20 smallest values are expected. Taking the
        // minimum keeps a shorter list from being padded with zeros.
        expected_values.resize(std::min<std::size_t>(expected_values.size(), 20));
        queries(tree, m.mbr.data());
        std::vector<float> got;
        for (int i = 0; i < 20; i++) {
            // A child of 0 marks a slot that was not filled. It cannot be mistaken for an object,
            // because the ids here start at 1.
            if (queries.results[i].child == 0) continue;
            std::copy(queries.results[i].mbr, queries.results[i].mbr + 10, buffer.begin());
            // The value is worked out again from the returned rectangle with the kernel used for
            // the reference. Comparing values and not ids means that objects with equal values may
            // replace each other.
            got.push_back(window_data_kernel(buffer.data(), m.mbr.data(), nullptr, 5));
        }
        std::sort(got.begin(), got.end());
        // Exact equality of floats is justified here: both lists come from the same kernel applied
        // to the same stored coordinates.
        EXPECT_EQ(got, expected_values) << "window " << m.id << " seed " << seed;
    }
    tree.close();
}

// Progress is drawn on a terminal only: on a pseudo-terminal a line with the count and
// the rate, cleared at the end; into a file nothing.
TEST_F(ToolsTest, ProgressLineOnATerminalOnly) {
    ASSERT_EQ(build("t", objects(100, 2, false, 17), "--dim 2").size(), 5u);
    // The same file is inserted first and deleted afterwards, so the second run finds every one of
    // its 3000 records.
    const std::string data = write("more.txt", objects(3000, 2, false, 18));
    ::setenv("QUILLON_PROGRESS_DELAY_MS", "0", 1);
    // With the delay set to 0, waiting is no reason for a missing progress line. If nothing
    // appears, it is because standard error is not a terminal in this run.
    Outcome file = quillon("insert '" + path("t") + "' '" + data + "'");
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.err, "");

    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The part without a terminal has been checked by now. The variable is removed before
    // skipping, or it would stay set for later tests in this process.
    if (master < 0) {
        ::unsetenv("QUILLON_PROGRESS_DELAY_MS");
        GTEST_SKIP() << "no pseudo-terminal on this machine";
    }
    // Access must be granted and the pair unlocked before the other end can be opened.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string out = path("pty_out.txt");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves its parent's session and gets the pseudo-terminal as standard error and a
    // plain file as standard output, so progress and results can be told apart. It ends with _exit
    // so that it does not run the exit handlers or flush the buffers copied from the test process.
    // Status 125 means the setup failed, 127 that the program could not be started.
    if (pid == 0) {
        ::setsid();
        int s = ::open(slave.c_str(), O_RDWR);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (s < 0 || o < 0 || ::dup2(s, 2) < 0 || ::dup2(o, 1) < 0) ::_exit(125);
        ::close(master);
        ::execl(QUILLON_BINARY, QUILLON_BINARY, "delete", path("t").c_str(), data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen;
    char buf[4096];
    // The output has to be drained before waiting for the child: a terminal buffers only a limited
    // amount, and a child blocked on a full one would never exit. The parent does not open the
    // other end itself, so reading ends when the child is gone.
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has gone
        seen.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    ::unsetenv("QUILLON_PROGRESS_DELAY_MS");
    // The exit code has a meaning only if the child ended normally, so that is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    // The carriage return in front shows that the line is drawn over itself in place and does not
    // scroll.
    EXPECT_NE(seen.find("\rquillon delete: "), std::string::npos) << seen;
    EXPECT_NE(seen.find(" records ("), std::string::npos) << seen;
    EXPECT_NE(seen.find("/s"), std::string::npos) << seen;
    EXPECT_EQ(seen.back(), '\r') << "the line is cleared at the end";
    // The results went to the file untouched by the progress line: 3000 records read, all removed,
    // none missing.
    EXPECT_EQ(tsv(read_file(out)).at(1), (Row{"3000", "3000", "0"}));
}

}  // namespace
}  // namespace quillon
