// The workload behind the entry point and the experiment drivers, run in child
// processes against small stored trees laid out at the drivers' fixed relative paths:
//   <root>/a/b/run           working directory
//   <root>/a/b/trees/gau     the entry point's tree (".././trees/gau")
//   <root>/qs/gau/w2.txt     the entry point's workload ("../../../qs/gau/w2.txt")
//   <root>/a/b/run/trees/    test, clugau1m, dim5 for the fixed drivers
//   <root>/a/ds/uniform.txt  the data set of build_uniform_tree ("../../ds/uniform.txt")
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "experiments/drivers.h"
#include "experiments/window_workload.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "storage/cache.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::Outcome;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::write_file;

// This is only a prefix, because the rest of the line varies with the tree. The tests either
// search for it anywhere in the output or require it at column 0 with rfind(kStatsLine, 0).
const char* const kStatsLine = "This R-Tree contains ";

// getline drops the line break and adds no empty element for a final one, so "a\nb\n" gives two
// lines. The exact line counts below and the use of back() as the last printed line depend on
// this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One workload line; the numbers vary with i so that queries differ.
std::string record(int i) {
    char buf[160];
    // record(1) has x 4917 to 4957 and y 5087 to 5112. At i = 60, the largest used here, x starts
    // at 5920 and y at 4320, so every window still starts inside the 4000 to 6000 range where
    // build_tree places its boxes.
    float x = 4900.0f + 17.0f * i, y = 5100.0f - 13.0f * i;
    std::snprintf(buf, sizeof buf, "%d %.2f %.2f %.2f %.2f %.1f %.1f %.1f %.1f", i, x, x + 40.0f, y, y + 25.0f,
                  0.5f * (i % 3), 1.0f, -1.0f, 0.25f * (i % 4));
    return buf;
}

// With final_line_break false only the last record loses its line break, so the reader meets end
// of file directly after the last number.
std::string records(int n, bool final_line_break = true) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += record(i) + (i < n || final_line_break ? "\n" : "");
    return text;
}

// A seeded linear congruential generator: the trees are the same on every run.
struct Lcg {
    unsigned long long s;
    float next() {
        // The arithmetic is unsigned, so overflow wraps modulo 2^64 by definition and gives the
        // same sequence everywhere.
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the upper 31 bits, and the remainder turns them into steps of one
        // millionth: the result runs from 0 to 0.999999 and does not reach 1.
        return static_cast<float>((s >> 33) % 1000000) / 1000000.0f;
    }
};

void build_tree(const std::string& path, int d, int n, unsigned long long seed) {
    // The cache is declared before the tree because the tree is given its address; destruction
    // runs in reverse order, so the cache is still alive while the tree is torn down.
    Cache cache(0, 1024);
    RTree tree(path.c_str(), 1024, &cache, d);
    Lcg rng{seed};
    for (int i = 1; i <= n; ++i) {
        std::unique_ptr<Entry> e(new Entry(d, &tree));
        for (int j = 0; j < d; ++j) {
            // Bounds are stored as low, high pairs per dimension. The low bound is drawn first and
            // the high one adds less than 20 to it, so low never exceeds high. Changing the number
            // or order of the draws changes every later box.
            e->mbr[2 * j] = 4000.0f + 2000.0f * rng.next();
            e->mbr[2 * j + 1] = e->mbr[2 * j] + 20.0f * rng.next();
        }
        // Identifiers run from 1 to n. WindowTestPrintsEverySlot depends on this: it accepts 1 to
        // 400 and reads 0 as a slot that was not filled.
        e->child = i;
        tree.insert(std::move(e));
    }
}

// The trees are built once per suite and shared by its tests, so a test that needs a damaged or
// misplaced tree works on a copy in a folder of its own.
class WorkloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An empty root means "not set up". WorkloadFailureTest inherits this function, and
        // TearDownTestSuite clears root, so the second suite passes this check and builds its own
        // directory.
        if (!root.empty()) return;
        root = testing_support::make_scratch_dir("quillon_workload_");
        // Must stop here on failure: with an empty root the paths below would start at the top of
        // the file system.
        ASSERT_FALSE(root.empty());
        run_dir = root + "/a/b/run";
        // The folders have to exist before the trees and files are written into them. "/empty"
        // stays empty and serves as the working directory for the missing file cases.
        for (const char* dir : {"/a/b/run/trees", "/a/b/trees", "/a/ds", "/qs/gau", "/empty"})
            std::filesystem::create_directories(root + dir);
        build_tree(root + "/a/b/trees/gau", 2, 400, 11);
        build_tree(run_dir + "/trees/test", 2, 400, 12);
        build_tree(run_dir + "/trees/clugau1m", 2, 400, 13);
        build_tree(run_dir + "/trees/dim5", 5, 300, 14);
        write_file(root + "/a/ds/uniform.txt", uniform_data_set());
    }

    static void TearDownTestSuite() {
        testing_support::remove_scratch_dir(root);
        root.clear();
    }

    static std::string uniform_data_set() {
        std::string text;
        Lcg rng{15};
        for (int i = 1; i <= 100; ++i) {
            // The two declarators are evaluated in order, so x takes the first draw and y the
            // second; as arguments of one call their order would not be fixed.
            float x = 10000.0f * rng.next(), y = 10000.0f * rng.next();
            char buf[100];
            std::snprintf(buf, sizeof buf, "%d %.2f %.2f %.2f %.2f\n", i, x, x + 5.0f, y, y + 5.0f);
            text += buf;
        }
        return text;
    }

    static std::string gau_tree() { return root + "/a/b/trees/gau"; }
    static std::string entry_point_workload() { return root + "/qs/gau/w2.txt"; }

    // The program run without arguments, on a workload file holding text.
    static Outcome run_entry_point(const std::string& workload) {
        // Each call replaces the previous workload, since the program reads it from one fixed
        // relative path.
        write_file(entry_point_workload(), workload);
        return run_in_child(run_dir, [] {
            // execl returns only if the program could not be started; _exit(127) then ends the
            // child at once, with a status no test expects. The cast gives the variadic call a
            // terminator of pointer type.
            execl(QUILLON_BINARY, QUILLON_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        });
    }

    static std::string root;
    static std::string run_dir;
};

std::string WorkloadTest::root;
std::string WorkloadTest::run_dir;

// "N queries, average cost:X" must be followed by the tree's statistics line.
void expect_summary_then_stats(const std::string& out, int queries) {
    const std::string summary = std::to_string(queries) + " queries, average cost:";
    size_t at = out.find(summary);
    ASSERT_NE(at, std::string::npos) << out;
    // The count must start its line. Otherwise a search for "5 queries" would also match inside
    // "15 queries", where the character before the match is '1'.
    EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << out;
    double average = std::atof(out.c_str() + at + summary.size());
    const std::string empty_summary = "0 queries, average cost:0.000000\n";
    // With no queries the exact text is compared, so an average printed as "nan" after dividing by
    // zero would fail.
    if (queries == 0) EXPECT_EQ(out.substr(at, empty_summary.size()), empty_summary);
    else EXPECT_GT(average, 0.0) << out;
    size_t stats = out.find(kStatsLine);
    ASSERT_NE(stats, std::string::npos) << out;
    EXPECT_GT(stats, at) << out;
    // The line break is sought from the summary onwards and the next character must begin the
    // statistics line, so even a blank line between them fails.
    EXPECT_EQ(out.find('\n', at) + 1, stats) << "the statistics line follows the summary directly\n" << out;
}

TEST_F(WorkloadTest, EntryPointWorkloadCountsRecords) {
    const std::string r1 = record(1), r2 = record(2), r3 = record(3);
    struct Case {
        const char* name;
        std::string text;
        // The expected number of queries run, not of records in the text: the entry point stops at
        // five, so seven records give 5. The split-line case counts as one record because line
        // breaks inside it are ordinary white space.
        int queries;
    } cases[] = {
        {"seven records, five run", records(7), 5},
        {"three records", records(3), 3},
        {"last record without line break", records(3, false), 3},
        {"blank lines are skipped", "\n\n" + r1 + "\n\n  \n" + r2 + "\n\t\n" + r3 + "\n\n\n", 3},
        {"fields split over lines", "1\n4900 4940\n5100 5125\n0 1 -1 0\n", 1},
        {"empty file", "", 0},
        {"white space only", " \n\t\n  ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = run_entry_point(c.text);
        EXPECT_EQ(run.status, 0) << run.err;
        // Nothing may appear on standard error in any case, which makes an empty or blank workload
        // a normal run of zero queries and not a failure.
        EXPECT_EQ(run.err, "");
        expect_summary_then_stats(run.out, c.queries);
    }
}

TEST_F(WorkloadTest, WorkloadDriversStopAtTheirLimits) {
    const std::string sixty = root + "/qs/sixty.txt";
    // Sixty records exceed the limits of the first two drivers, 5 and 50, so their counts show
    // where they stop; range_workload runs all 60.
    write_file(sixty, records(60));
    struct Case {
        const char* name;
        int (*driver)(const char*, const char*, int);
        int queries;
    } cases[] = {
        {"window_workload", window_workload, 5},
        {"influence_workload", influence_workload, 50},
        {"range_workload", range_workload, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The driver's return value becomes the child's exit status, and std::exit flushes
        // standard output so that the buffered summary is not lost.
        Outcome run = run_in_child(run_dir, [&] { std::exit(c.driver(sixty.c_str(), gau_tree().c_str(), 25)); });
        EXPECT_EQ(run.status, 0) << run.err;
        expect_summary_then_stats(run.out, c.queries);
    }
}

TEST_F(WorkloadTest, FaceOvertakePrintsZero) {
    Outcome run = run_in_child(run_dir, face_overtake_test);
    EXPECT_EQ(run.status, 0);
    // The whole output is compared, so the version line printed when a block file is opened would
    // make this fail.
    EXPECT_EQ(run.out, "0.000000\n");
}

TEST_F(WorkloadTest, WindowTestPrintsEverySlot) {
    Outcome run = run_in_child(run_dir, window_test);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    // Version line, search cost, 20000 slots, window cost, statistics.
    ASSERT_EQ(lines.size(), 20004u);
    EXPECT_EQ(lines[0], "BlockFile Version 1.0");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(lines[1].rfind("\tcost:", 0), 0u) << lines[1];
    std::set<int> ids;
    bool unfilled = false;
    for (int i = 0; i < 20000; ++i) {
        int index = -1, id = -1;
        char tail = 0;
        // Exactly two conversions are wanted: the extra %c would raise the count to 3 if anything
        // followed the identifier.
        ASSERT_EQ(std::sscanf(lines[2 + i].c_str(), "\t%d: %d%c", &index, &id, &tail), 2) << lines[2 + i];
        ASSERT_EQ(index, i);
        // Filled slots must come first. After the first 0, any later nonzero identifier trips the
        // check on unfilled.
        if (id == 0) {
            unfilled = true;
            continue;
        }
        EXPECT_FALSE(unfilled) << "slot " << i << " filled after an unfilled one";
        EXPECT_TRUE(id >= 1 && id <= 400) << id;
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
    }
    // The tree holds 400 entries, so with no identifier repeated most of the 20000 slots have to
    // remain 0.
    EXPECT_TRUE(unfilled);
    EXPECT_EQ(lines[20002].rfind("cost:", 0), 0u) << lines[20002];
    EXPECT_EQ(lines[20003].rfind(kStatsLine, 0), 0u) << lines[20003];
}

TEST_F(WorkloadTest, FixedDriversRepeatTheirCosts) {
    struct Case {
        const char* name;
        void (*driver)();
        int cost_lines;
    } cases[] = {
        {"point_query_test", point_query_test, 1},
        {"window_test", window_test, 2},
        {"influence_test", influence_test, 3},
        {"dim5_test", dim5_test, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two separate processes must print identical text, so a driver whose output depends on
        // the time, an unseeded random choice or changes left by the first run fails.
        Outcome first = run_in_child(run_dir, c.driver);
        Outcome second = run_in_child(run_dir, c.driver);
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(first.out, second.out);
        int cost_lines = 0;
        for (const std::string& line : lines_of(first.out)) {
            size_t at = line.find("cost:");
            if (at == std::string::npos) continue;
            ++cost_lines;
            // Skips the five characters of "cost:". atoi gives 0 when no number follows, so a
            // missing cost fails like a zero one.
            EXPECT_GT(std::atoi(line.c_str() + at + 5), 0) << line;
        }
        EXPECT_EQ(cost_lines, c.cost_lines) << first.out;
        EXPECT_EQ(lines_of(first.out).back().rfind(kStatsLine, 0), 0u) << first.out;
    }
}

TEST_F(WorkloadTest, InfluenceTestPrintsThreeGroups) {
    Outcome run = run_in_child(run_dir, influence_test);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = lines_of(run.out);
    // Version line, nearest object, three groups of three, statistics.
    ASSERT_EQ(lines.size(), 12u) << run.out;
    float x = 0, y = 0;
    EXPECT_EQ(std::sscanf(lines[1].c_str(), "%f, %f", &x, &y), 2) << lines[1];
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(lines[2 + 3 * g].rfind("\tcost:", 0), 0u);
        EXPECT_EQ(lines[3 + 3 * g].rfind("\tresult: ", 0), 0u);
        EXPECT_EQ(std::sscanf(lines[4 + 3 * g].c_str(), "\t%f, %f", &x, &y), 2) << lines[4 + 3 * g];
    }
}

TEST_F(WorkloadTest, BuildUniformTreeBuildsTheDataSet) {
    Outcome run = run_in_child(run_dir, build_uniform_tree);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(" data nodes and 100 data\n"), std::string::npos) << run.out;
    // A fresh process opens the tree by path, so the figures come from the stored file. This
    // constructor is given no dimension or block length, unlike the one in build_tree.
    Outcome reopen = run_in_child(run_dir, [] {
        Cache cache(0, 1024);
        RTree tree("./trees/uniform", &cache);
        std::printf("%d %d\n", tree.dimension, tree.data_count);
    });
    EXPECT_EQ(lines_of(reopen.out).at(1), "2 100");
}

// A separate type makes this a suite of its own, with its own run of the inherited setup and its
// own scratch directory.
class WorkloadFailureTest : public WorkloadTest {};

TEST_F(WorkloadFailureTest, MissingQueryFileIsReportedAfterRelease) {
    struct Case {
        const char* name;
        int (*driver)(const char*, const char*, int);
    } cases[] = {
        {"window_workload", window_workload},
        {"influence_workload", influence_workload},
        {"range_workload", range_workload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string missing = root + "/qs/missing.txt";
        Outcome run = run_in_child(run_dir, [&] { std::exit(c.driver(missing.c_str(), gau_tree().c_str(), 250)); });
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("Cannot open query file " + root + "/qs/missing.txt\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("queries"), std::string::npos) << run.out;
        // The statistics line still appears although no query ran, which shows that the tree was
        // opened and then released on the failure path.
        EXPECT_NE(run.out.find(kStatsLine), std::string::npos) << run.out;
    }
}

TEST_F(WorkloadFailureTest, MalformedRecordStopsWithItsNumber) {
    struct Case {
        const char* name;
        std::string text;
        // Records are counted from 1, and those before the bad one are still run. In the second
        // case records 1 and 2 run, record 3 is reported, the summary says 2 queries, and the
        // valid record 4 is not reached.
        int record;
    } cases[] = {
        {"record cut short", records(1) + "2 4900 4940 5100", 2},
        {"not a number", records(2) + "3 4900 x 5100 5125 0 1 -1 0\n" + record(4) + "\n", 3},
        {"identifier missing", records(1) + "-\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(entry_point_workload(), c.text);
        // The relative paths are repeated as given in the message, so the expected text does not
        // depend on the scratch directory's name.
        Outcome run =
            run_in_child(run_dir, [] { std::exit(window_workload("../../../qs/gau/w2.txt", ".././trees/gau", 250)); });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Malformed query record " + std::to_string(c.record) + " in ../../../qs/gau/w2.txt\n");
        expect_summary_then_stats(run.out, c.record - 1);
    }
}

// A fixed path whose file is missing, or holds a tree of the wrong dimension, is named
// in one line before anything is opened;
// a file that is there but is no tree gets the block file's own message, printed at
// the program's top, with status 1.
TEST_F(WorkloadFailureTest, MissingFixedFilesAreNamedDamagedTreeEndsThroughTheBlockFile) {
    std::filesystem::create_directories(root + "/short/trees");
    std::filesystem::create_directories(root + "/a/b/notrees");
    // From /z/a/b/c the tree path leads to the copy made below, but the workload path leads to
    // /z/qs, which is not created, so only the workload is missing.
    std::filesystem::create_directories(root + "/z/a/b/c");
    std::filesystem::create_directories(root + "/z/a/b/trees");
    std::filesystem::copy_file(gau_tree(), root + "/z/a/b/trees/gau", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(root + "/wrongdim/trees");
    std::filesystem::copy_file(run_dir + "/trees/dim5", root + "/wrongdim/trees/test",
                               std::filesystem::copy_options::overwrite_existing);
    // Three bytes under the name point_query_test opens: the file exists, so the failure comes
    // from the block file's prefix check.
    write_file(root + "/short/trees/clugau1m", "abc");
    struct Case {
        const char* name;
        std::string cwd;
        const char* mode;  // null: the entry point
        std::string out;
        std::string err;
    } cases[] = {
        {"entry point, no tree", root + "/empty", nullptr, "",
         "cannot open tree file .././trees/gau: No such file or directory (run the main job first, or run from the "
         "folder where the tree is)\n"},
        {"entry point, no workload", root + "/z/a/b/c", nullptr, "",
         "cannot open query file ../../../qs/gau/w2.txt: No such file or directory (run the main job first, or run "
         "from the folder where the tree is)\n"},
        {"driver, no tree", root + "/empty", "point_query_test", "",
         "cannot open tree file ./trees/clugau1m: No such file or directory (run the experiment runner first, or "
         "run from the folder where the tree is)\n"},
        {"building driver, no data set", root + "/empty", "build_uniform_tree", "",
         "cannot open data file ../../ds/uniform.txt: No such file or directory (run the experiment runner first, "
         "or run from the folder where ../../ds/uniform.txt is)\n"},
        {"building driver, no folder for the tree", root + "/a/b/notrees", "build_uniform_tree", "",
         "cannot create tree file ./trees/uniform: ./trees: No such file or directory\n"},
        {"driver, a tree of another dimension", root + "/wrongdim", "window_test", "",
         "tree file ./trees/test is 5-d; window_test needs a 2-d tree\n"},
        {"driver, a file too short", root + "/short", "point_query_test", "BlockFile Version 1.0\n",
         "BlockFile: ./trees/clugau1m: file too short for a block file prefix\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* mode = c.mode;
        Outcome run = run_in_child(c.cwd, [mode] {
            if (mode == nullptr) {
                execl(QUILLON_BINARY, QUILLON_BINARY, static_cast<char*>(nullptr));
            } else {
                execl(QUILLON_BINARY, QUILLON_BINARY, mode, static_cast<char*>(nullptr));
            }
            _exit(127);
        });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        // An exact match: empty output means not even the version line was printed, so the refusal
        // came before a block file was opened. The short file is the one case where that line
        // comes first.
        EXPECT_EQ(run.out, c.out);
    }
}

// Called as a library function, a fixed driver refuses a tree of another dimension
// with an error of kind bad_argument, before any search reads past its query.
TEST_F(WorkloadFailureTest, FixedDriverRefusesAnotherDimension) {
    std::filesystem::create_directories(root + "/wrongdim2/trees");
    std::filesystem::copy_file(run_dir + "/trees/dim5", root + "/wrongdim2/trees/test",
                               std::filesystem::copy_options::overwrite_existing);
    Outcome run = run_in_child(root + "/wrongdim2", [] {
        // The exception has to be caught inside the child, which passes it on as text and status
        // 3. That differs from the program's own failure status 1, and a driver that returned
        // normally would not give it.
        try {
            influence_test();
        } catch (const Error& e) {
            std::fprintf(stderr, "%s: %s", kind_name(e.kind()), e.stderr_text().c_str());
            std::exit(3);
        }
    });
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "bad_argument: tree file ./trees/test is 5-d; influence_test needs a 2-d tree\n");
    EXPECT_EQ(run.out, "BlockFile Version 1.0\n") << "the tree is released without writing or statistics";
}

}  // namespace
}  // namespace quillon
