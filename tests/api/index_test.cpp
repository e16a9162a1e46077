// The Index facade: answers against brute force, the result slots it fills, the I/O it
// reports, and the failures it raises before the tree is touched.
#include "quillon/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "geometry/distance.h"
#include "rtree/tree_fixture.h"
#include "support/expect_error.h"
#include "support/index_options.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::Object;
using testing_support::ScratchDir;
using testing_support::throws_error;

// These tests hold a disk-based index against a plain scan of the same objects. The fixture fills
// a new tree for each test and keeps the objects beside it, so a test can work out the right
// answer without asking the tree. brute_range supplies that answer for window queries, while the
// nearest search is held against sorted distances. Tests that reopen the tree file close the
// writable index first, and the later handle must then find what the earlier one wrote.
std::vector<int> brute_range(const std::vector<Object>& objects, const float* window, int d) {
    std::vector<int> ids;
    for (const Object& o : objects) {
        bool meets = true;
        // Boxes and windows store low, high for each dimension in turn, and both ends count. An
        // object spanning 400 to 410 in x meets the window 100 to 400, because 400 <= 400 and 410
        // >= 100.
        for (int i = 0; i < d; i++) meets = meets && o.mbr[2 * i] <= window[2 * i + 1] && o.mbr[2 * i + 1] >= window[2 * i];
        if (meets) ids.push_back(o.id);
    }
    // Callers compare whole vectors, so range is also held to ascending identifiers, not just to
    // the right set.
    std::sort(ids.begin(), ids.end());
    return ids;
}

class IndexTest : public ::testing::Test {
protected:
    // Blocks of 128 bytes hold only 6 entries in two dimensions, so 300 objects need at least 50
    // leaves and the queries have to descend through several levels.
    void SetUp() override {
        objects = testing_support::random_objects(7, 300, 2);
        index = Index::create(dir.file("t.tree"), 2, new_tree(128, 0));
        for (const Object& o : objects) index->insert(o.id, o.mbr.data());
    }

    // Declared first and so destroyed last: the index is gone before the directory that holds its
    // file.
    ScratchDir dir;
    std::vector<Object> objects;
    std::unique_ptr<Index> index;
};

TEST_F(IndexTest, WindowQueriesMatchBruteForceAndReportTheirReads) {
    // The last window lies wholly below zero; even a query that finds nothing there must report at
    // least one read.
    const float windows[][4] = {{100, 400, 200, 500}, {0, 1000, 0, 1000}, {-50, -40, -50, -40}};
    for (const auto& w : windows) {
        std::vector<int> ids{-7};  // results are appended
        const int io = index->range(w, ids);
        std::vector<int> expected = brute_range(objects, w, 2);
        expected.insert(expected.begin(), -7);
        EXPECT_EQ(ids, expected);
        EXPECT_GE(io, 1);
    }
    // range returns the cost of one call, while page_faults is a running total that stands until
    // reset_io.
    EXPECT_GT(index->page_faults(), 0);
    index->reset_io();
    EXPECT_EQ(index->page_faults(), 0);
}

// Readers of one read-only tree, one a thread, answer side by side as one thread alone
// does, each counting its own reads; a writable index has none to give.
TEST_F(IndexTest, ReadersOfAReadOnlyTreeQueryFromSeveralThreadsAtOnce) {
    EXPECT_TRUE(throws_error([&] { index->reader(); }, ErrorKind::bad_argument,
                             "^tree file .*t\\.tree is open for update: readers are for read-only trees\n$"));
    // Nothing was committed explicitly here, so the read-only handle depends on this close to find
    // all 300 objects in the file.
    index->close();
    std::unique_ptr<Index> shared = Index::open(dir.file("t.tree"), read_only_tree(10));
    constexpr int kThreads = 4, kWindows = 200;
    std::vector<std::vector<float>> windows(kThreads);
    // The outer vectors get their full size before any thread starts. Each thread then grows only
    // the elements at its own t, so no lock is needed.
    std::vector<std::vector<std::vector<int>>> expected(kThreads), got(kThreads);
    std::vector<std::vector<int>> expected_io(kThreads), got_io(kThreads);
    for (int t = 0; t < kThreads; t++) {
        // Each list of windows gets a new reader, as each thread does below. Reusing one reader
        // could carry state from one list into the next and change the read counts.
        std::unique_ptr<Index> alone = shared->reader();
        for (int q = 0; q < kWindows; q++) {
            // For q = 30 and t = 1, x is (1110 + 101) % 900 = 311 and y is (1590 + 7) % 900 = 697,
            // giving the window 311 to 391 by 697 to 777.
            const float x = static_cast<float>((q * 37 + t * 101) % 900), y = static_cast<float>((q * 53 + t * 7) % 900);
            const float w[4] = {x, x + 80, y, y + 80};
            // Windows lie end to end, four floats each, so a thread finds query q at offset 4 * q.
            windows[t].insert(windows[t].end(), w, w + 4);
            expected[t].emplace_back();
            expected_io[t].push_back(alone->range(w, expected[t].back()));
            EXPECT_EQ(expected[t].back(), brute_range(objects, w, 2));
        }
    }
    std::vector<std::unique_ptr<Index>> readers;
    // All readers are made on this thread before the first worker starts, so reader() itself is
    // not called concurrently.
    for (int t = 0; t < kThreads; t++) readers.push_back(shared->reader());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the joined threads.
        threads.emplace_back([&, t] {
            for (int q = 0; q < kWindows; q++) {
                got[t].emplace_back();
                got_io[t].push_back(readers[t]->range(windows[t].data() + 4 * q, got[t].back()));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got_io, expected_io);
    EXPECT_EQ(shared->page_faults(), 0) << "each reader counts its own reads";
}

TEST_F(IndexTest, NearestFillsOnlyWhatWasFoundWithTheRankingValues) {
    const float point[2] = {500, 500};
    std::vector<float> record(8);
    index->point_record(point, record.data());
    EXPECT_EQ(record, (std::vector<float>{500, 500, 500, 500, 0, 0, 0, 0}));
    for (Discipline discipline : {Discipline::best_first, Discipline::depth_first, Discipline::memory_bounded}) {
        SearchOptions options;
        options.discipline = discipline;
        // The search asks for 400 neighbours of a tree that holds 300, so the return value, not k,
        // says how many slots are valid.
        std::vector<int> ids(400);
        std::vector<float> values(400), boxes(400 * 4);
        int io = 0;
        ASSERT_EQ(index->nearest(record.data(), 400, options, ids.data(), values.data(), boxes.data(), io), 300);
        EXPECT_GE(io, 1);
        std::vector<float> exact;
        // Distances are compared exactly, so the search must arrive at the same floats as
        // mindist_sq. Comparing sorted values leaves the order of objects at equal distance open.
        for (const Object& o : objects) exact.push_back(mindist_sq(point, o.mbr.data(), 2));
        std::sort(exact.begin(), exact.end());
        for (int i = 0; i < 300; i++) {
            EXPECT_EQ(values[i], exact[i]) << i;
            // Identifiers start at 1, so identifier 300 is objects[299]. The box check ties each
            // returned identifier to its own box.
            const Object& o = objects[ids[i] - 1];
            EXPECT_EQ(std::vector<float>(boxes.begin() + 4 * i, boxes.begin() + 4 * i + 4), o.mbr) << i;
        }
    }
}

TEST_F(IndexTest, InfluenceTellsWhetherAnObjectQualified) {
    const float query[8] = {500, 500, 500, 500, 0.7f, 0.7f, 0.7f, 0.7f};
    SearchOptions options;
    options.kernels = KernelFamily::influence;
    int id = -1;
    // Starts as true so that the false expected below proves the call wrote it.
    bool found = true;
    EXPECT_EQ(index->influence(query, nullptr, 0, options, id, found), 1);  // no members: the root only
    EXPECT_FALSE(found);

    std::vector<int> ids(10);
    std::vector<float> values(10), members(40);
    int knn_io = 0;
    // The boxes of the 10 neighbours, 4 floats each, become the member list of the influence
    // search. This step uses default options because nearest refuses the influence kernels.
    ASSERT_EQ(index->nearest(query, 10, SearchOptions(), ids.data(), values.data(), members.data(), knn_io), 10);
    const int influence_io = index->influence(query, members.data(), 10, options, id, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0);
    int combined = -1;
    // The combined call must find the same object as the two separate steps and cost exactly the
    // sum of their reads.
    EXPECT_EQ(index->knn_influence(query, 10, 0, combined, found), knn_io + influence_io);
    EXPECT_TRUE(found);
    EXPECT_EQ(combined, id);
}

TEST_F(IndexTest, ChangesSurviveACacheResizeAndReopening) {
    index->set_cache_blocks(40);
    for (int i = 0; i < 150; i++) EXPECT_TRUE(index->erase(objects[i].id, objects[i].mbr.data()));
    // Erasing an object that is already gone returns false and leaves the count at 150.
    EXPECT_FALSE(index->erase(objects[0].id, objects[0].mbr.data()));
    index->set_cache_blocks(2);  // writes back what no longer fits
    EXPECT_EQ(index->data_count(), 150);
    EXPECT_TRUE(index->check().empty());
    index->close();
    // A second close must do no harm.
    index->close();
    index = Index::open(dir.file("t.tree"), read_only_tree(0));
    EXPECT_EQ(index->data_count(), 150);
    EXPECT_TRUE(index->check().empty());
    IndexStats s = index->stats();
    EXPECT_EQ(s.data_count, 150);
    // Level 0 is the leaf level, so its entries are the objects themselves.
    EXPECT_EQ(s.entries_per_level[0], 150);
    EXPECT_EQ(s.capacity, 6);
    EXPECT_EQ(s.fill_per_level.size(), static_cast<std::size_t>(s.height));
}

TEST_F(IndexTest, RollbackForgetsWhatCameAfterTheLastCommit) {
    index->commit();
    // Identifiers from 1001 up keep the new objects apart from the fixture's 1 to 300.
    std::vector<Object> more = testing_support::random_objects(8, 200, 2, 20.0f, 1001);
    for (const Object& o : more) index->insert(o.id, o.mbr.data());
    // With 200 added and 100 erased the tree holds 400 objects. Rollback has to undo both kinds of
    // change to return to 300.
    for (int i = 0; i < 100; i++) EXPECT_TRUE(index->erase(objects[i].id, objects[i].mbr.data()));
    index->rollback();
    EXPECT_EQ(index->data_count(), 300);
    const float everything[4] = {-1e9f, 1e9f, -1e9f, 1e9f};
    std::vector<int> ids;
    index->range(everything, ids);
    EXPECT_EQ(ids, brute_range(objects, everything, 2));
    EXPECT_TRUE(index->check().empty());
}

TEST_F(IndexTest, FailuresNameTheirCauseAndChangeNothing) {
    const float bad_order[4] = {5, 1, 0, 1};
    const float good[4] = {0, 1, 0, 1};
    const float query[8] = {0};
    int ids[4];
    float values[4];
    int io = 0;
    int id = 0;
    bool found = false;
    SearchOptions hb_drain;
    hb_drain.discipline = Discipline::memory_bounded;
    hb_drain.drain = true;
    SearchOptions negative_heap;
    negative_heap.heap_capacity = -3;
    SearchOptions influence_kernels;
    influence_kernels.kernels = KernelFamily::influence;
    testing_support::write_file(dir.file("bad.txt"), "1 0 1 0 1\n2 0 1 zero 1\n");
    testing_support::write_file(dir.file("run.txt"), "1 0 1.5.3 0 1\n");
    // On Linux a directory can be opened for reading and fails only once it is read, so it needs a
    // case apart from the missing file.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);

    // message is a pattern matched against the error text, which is why dots are escaped. The
    // calls capture the locals above by reference and run later, in the loop.
    struct Case {
        const char* what;
        std::function<void()> call;
        ErrorKind kind;
        const char* message;
    };
    const Case cases[] = {
        {"low above high", [&] { index->insert(1, bad_order); }, ErrorKind::bad_argument,
         "^low exceeds high in dimension 0\n$"},
        {"k of 0", [&] { index->nearest(query, 0, SearchOptions(), ids, values, nullptr, io); },
         ErrorKind::bad_argument, "^k is 0, but a k-nearest search needs k >= 1\n$"},
        {"drain with hb", [&] { index->nearest(query, 4, hb_drain, ids, values, nullptr, io); },
         ErrorKind::bad_argument, "^the window drain runs with the bf or df search, not hb\n$"},
        {"negative heap", [&] { index->nearest(query, 4, negative_heap, ids, values, nullptr, io); },
         ErrorKind::bad_argument, "^heap capacity -3 is negative\n$"},
        {"influence kernels", [&] { index->nearest(query, 4, influence_kernels, ids, values, nullptr, io); },
         ErrorKind::bad_argument, "use an influence search\n$"},
        {"negative members", [&] { index->influence(query, good, -1, SearchOptions(), id, found); },
         ErrorKind::bad_argument, "^the member count -1 is negative\n$"},
        {"cache size", [&] { index->set_cache_blocks(-1); }, ErrorKind::bad_argument,
         "^cache of -1 blocks is outside 0 \\.\\. 10000000\n$"},
        {"search name", [&] { discipline_named("best"); }, ErrorKind::bad_argument,
         "^unknown search 'best': bf, df or hb\n$"},
        {"kernel name", [&] { kernels_named("mindist"); }, ErrorKind::bad_argument,
         "^unknown kernels 'mindist': point, window, influence or box\n$"},
        {"existing file", [&] { Index::create(dir.file("t.tree"), 2, new_tree(1024, 0)); }, ErrorKind::bad_argument,
         "t\\.tree exists; remove it or choose another name\n$"},
        {"too few entries", [&] { Index::create(dir.file("u.tree"), 3, new_tree(128, 0)); }, ErrorKind::bad_argument,
         "^block length 128 and dimension 3 give 4 entries per node; at least 5 are needed\n$"},
        {"missing tree", [&] { Index::open(dir.file("none.tree"), read_only_tree(0)); }, ErrorKind::io_failure,
         "^cannot open tree file .*none\\.tree: No such file or directory\n$"},
        {"missing data", [&] { index->insert_file(dir.file("none.txt")); }, ErrorKind::io_failure,
         "^cannot open data file .*none\\.txt: No such file or directory\n$"},
        {"malformed data", [&] { index->insert_file(dir.file("bad.txt")); }, ErrorKind::corrupt_file,
         "^malformed record 2 in data file .*bad\\.txt: a coordinate is not a number; records inserted "
         "before it: 1\n$"},
        {"numbers run together", [&] { index->pack_file(dir.file("run.txt"), PackMethod::str); },
         ErrorKind::corrupt_file,
         "^malformed record 1 in data file .*run\\.txt: a coordinate is not a number; nothing was packed\n$"},
        {"folder for data", [&] { index->insert_file(dir.file("folder")); }, ErrorKind::io_failure,
         "^cannot open data file .*folder: Is a directory\n$"},
    };
    // All rows share one index. insert_file keeps the records before the malformed one, so that
    // row moves the count from 300 to 301 and later rows start from there; pack_file reports the
    // same fault but adds nothing.
    for (const Case& c : cases) {
        const int before = index->data_count();
        EXPECT_TRUE(throws_error(c.call, c.kind, c.message)) << c.what;
        EXPECT_EQ(index->data_count(), before + (std::string(c.what) == "malformed data" ? 1 : 0)) << c.what;
    }
    EXPECT_TRUE(index->check().empty());

    index->close();
    std::vector<int> found_ids;
    EXPECT_TRUE(throws_error([&] { index->range(good, found_ids); }, ErrorKind::bad_argument,
                             "t\\.tree is closed\n$"));
    index = Index::open(dir.file("t.tree"), read_only_tree(0));
    // The box is valid, so the read-only handle is the only reason left to refuse.
    EXPECT_TRUE(throws_error([&] { index->insert(1, good); }, ErrorKind::bad_argument,
                             "t\\.tree is open read-only\n$"));
    EXPECT_TRUE(throws_error([&] { index->erase(1, good); }, ErrorKind::bad_argument, "is open read-only\n$"));
}

}  // namespace
}  // namespace quillon
