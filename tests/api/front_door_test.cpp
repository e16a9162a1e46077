// The front door's view-based calls and options: each checks its input as the raw
// calls' callers must, answers as the raw calls do, and prints only where asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillon/quillon.h"
#include "rtree/tree_fixture.h"
#include "support/expect_error.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::Object;
using testing_support::ScratchDir;
using testing_support::throws_error;

// Compares the calls that take views and return values with the ones that take raw pointers and
// fill arrays, on a tree of 400 random 2-d boxes. The fixture builds and commits that tree before
// each of its tests. One test feeds it malformed input and then looks for damage; the other uses
// the raw calls as the reference, for their results and, for windows, for the blocks read. The
// plain tests at the end make small trees of their own, for the printed lines and for the kind of
// error a failed open, create or insert carries.
class FrontDoorTest : public ::testing::Test {
protected:
    void SetUp() override {
        objects = testing_support::random_objects(11, 400, 2);
        Options options;
        // The 400 boxes of four floats come to 6400 bytes, 25 times a block, so the tree has many
        // nodes and the I/O counts below mean something.
        options.block_length = 256;
        index = Index::create(dir.file("t.tree"), 2, options);
        for (const Object& o : objects) index->insert(o.id, Box(o.mbr));
        index->commit();
    }

    // Declared before index and so destroyed after it: the index's destructor still closes a file,
    // and its directory must outlive that.
    ScratchDir dir;
    std::vector<Object> objects;
    std::unique_ptr<Index> index;
};

TEST_F(FrontDoorTest, InputOfTheWrongSizeOrValueIsRefusedAndChangesNothing) {
    // Three floats fit no argument of a 2-d index: a point takes 2, a box 4, and two packed boxes
    // 8.
    const std::vector<float> three{1, 2, 3};
    // The other arguments of a row have the right size, so the message must come from the one at
    // fault: "moving" pairs a good box with three velocities. The "pack" row runs on a tree that
    // already holds objects and still expects the size message, so sizes are checked before
    // emptiness.
    const struct {
        const char* what;
        std::function<void()> call;
        // A pattern, anchored at both ends so that extra text before or after the message fails
        // the row.
        const char* message;
    } cases[] = {
        {"insert", [&] { index->insert(1, three); }, "^a box of a 2-d index holds 4 floats, not 3\n$"},
        {"erase", [&] { index->erase(1, Box(three)); }, "^a box of a 2-d index holds 4 floats, not 3\n$"},
        {"window", [&] { index->window(three); }, "^a window of a 2-d index holds 4 floats, not 3\n$"},
        {"visit", [&] { index->window(three, [](int, const float*) {}); },
         "^a window of a 2-d index holds 4 floats, not 3\n$"},
        {"count", [&] { index->window_count(three); }, "^a window of a 2-d index holds 4 floats, not 3\n$"},
        {"nearest", [&] { index->nearest(three, 1); }, "^a point of a 2-d index holds 2 floats, not 3\n$"},
        {"moving", [&] { index->nearest({0, 1, 0, 1}, three, 1, SearchOptions()); },
         "^the velocities of a box of a 2-d index holds 4 floats, not 3\n$"},
        {"browse", [&] { index->browse(three); }, "^a point of a 2-d index holds 2 floats, not 3\n$"},
        {"influence", [&] { index->influence({1, 2}, {0, 1}, three); },
         "^the members of a 2-d index are boxes of 4 floats; 3 floats are no whole number of them\n$"},
        {"pack", [&] { index->pack({1, 2}, three, PackMethod::str); }, "^2 boxes of a 2-d index holds 8 floats, not 3\n$"},
        {"low above high", [&] { index->insert(1, {5, 4, 0, 1}); }, "^low exceeds high in dimension 0\n$"},
        {"not finite", [&] { index->nearest({0.0f, 1.0f / 0.0f}, 1); },
         "^a coordinate of dimension 1 is not finite\n$"},
        {"k", [&] { index->nearest({0, 0}, 0); }, "^k is 0, but a k-nearest search needs k >= 1\n$"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(throws_error(c.call, ErrorKind::bad_argument, c.message)) << c.what;
    }
    // Looked at once after all rows: an insert, erase or pack that took effect before its refusal
    // would show in the count or in the tree's structure.
    EXPECT_EQ(index->data_count(), 400);
    EXPECT_TRUE(index->check().empty());
}

TEST_F(FrontDoorTest, ViewCallsAnswerAsTheRawCalls) {
    // Low and high alternate by dimension: 100 to 500 in the first, 200 to 600 in the second.
    const float w[4] = {100, 500, 200, 600};
    std::vector<int> raw;
    // The meter adds up over queries, so it is reset before each form to make the counts
    // comparable.
    index->reset_io();
    const int raw_io = index->range(w, raw);
    // With an empty answer the comparisons below would pass without showing anything.
    ASSERT_FALSE(raw.empty());
    index->reset_io();
    EXPECT_EQ(index->window(w), raw);
    EXPECT_EQ(index->io(), raw_io);

    // The visitor sees the same objects with their boxes, and reads the same blocks.
    index->reset_io();
    std::vector<int> visited;
    index->window(w, [&](int id, const float* box) {
        visited.push_back(id);
        // The bounds are closed, so a box that only touches the window counts: {500, 510, 600,
        // 610} passes, since 500 <= 500 and 600 <= 600.
        EXPECT_TRUE(box[0] <= w[1] && box[1] >= w[0] && box[2] <= w[3] && box[3] >= w[2]) << id;
    });
    // The visitor form is held to no order, while window() above must match the raw ids position
    // by position.
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, raw);
    EXPECT_EQ(index->io(), raw_io);

    // The count reads the same blocks too.
    index->reset_io();
    EXPECT_EQ(index->window_count(w), static_cast<long long>(raw.size()));
    EXPECT_EQ(index->io(), raw_io);
    EXPECT_EQ(index->window_count({-1, 1e30f, -1, 1e30f}), 400);

    for (Discipline discipline : {Discipline::best_first, Discipline::depth_first, Discipline::memory_bounded}) {
        SearchOptions search;
        search.discipline = discipline;
        // Eight floats for two dimensions: a box of four, then its velocities, the layout the
        // moving window below spells out.
        float record[8];
        const float p[2] = {300, 400};
        index->point_record(p, record);
        int ids[7];
        float values[7];
        int io = 0;
        const int n = index->nearest(record, 7, search, ids, values, nullptr, io);
        const std::vector<Neighbour> found = index->nearest(p, 7, search);
        // Stops the test on a mismatch, because the loop would otherwise index past the end of
        // found.
        ASSERT_EQ(static_cast<int>(found.size()), n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(found[i].id, ids[i]);
            EXPECT_EQ(found[i].distance, values[i]);
        }
        // The browser's first objects are the best-first search's.
        IndexBrowser browser = index->browse(p);
        for (int i = 0; i < n; i++) {
            int id = 0;
            float d2 = 0;
            ASSERT_TRUE(browser.next(id, d2));
            // Only the distance is compared, so objects at equal distances may come in another
            // order than the search gave them.
            EXPECT_EQ(d2, values[i]);
        }
    }

    // A moving window with the window kernels: the record is the box, then its velocities.
    SearchOptions window_search;
    window_search.kernels = KernelFamily::window;
    const float record[8] = {100, 150, 100, 150, 1, 1, 2, 2};
    int ids[5];
    float values[5];
    int io = 0;
    const int n = index->nearest(record, 5, window_search, ids, values, nullptr, io);
    // The view form takes the two halves of the record apart: its first four floats as the box,
    // its last four as the velocities.
    const std::vector<Neighbour> moving = index->nearest({100, 150, 100, 150}, {1, 1, 2, 2}, 5, window_search);
    ASSERT_EQ(static_cast<int>(moving.size()), n);
    for (int i = 0; i < n; i++) EXPECT_EQ(moving[i].id, ids[i]);

    // Influence: the moving point against members, as the raw query record gives it.
    const float members[8] = {290, 300, 390, 400, 310, 320, 410, 420};
    // The point {300, 400} written as a box whose low equals its high, and the velocity {1, 0.5}
    // doubled in the same way.
    const float query[8] = {300, 300, 400, 400, 1, 1, 0.5f, 0.5f};
    int id = 0;
    bool found = false;
    SearchOptions influence_search;
    influence_search.kernels = KernelFamily::influence;
    index->influence(query, members, 2, influence_search, id, found);
    // No member count is passed: eight floats at four a box give the 2 that the raw call is told.
    const Influence influence = index->influence({300, 400}, {1, 0.5f}, members);
    EXPECT_EQ(influence.found, found);
    EXPECT_EQ(influence.id, id);
}

TEST(FrontDoorReport, TheIndexPrintsItsLinesOnlyWhereAsked) {
    ScratchDir dir;
    // Nothing on standard output by default, whatever the process-wide setting is.
    ::testing::internal::CaptureStdout();
    {
        std::unique_ptr<Index> index = Index::create(dir.file("quiet.tree"), 2);
        index->insert(1, {0, 1, 0, 1});
        index->close();
        // Opening is captured as well as creating, since either could print on its own.
        Index::open(dir.file("quiet.tree"))->close();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    const std::string log = dir.file("report.txt");
    std::FILE* sink = std::fopen(log.c_str(), "w");
    ASSERT_NE(sink, nullptr);
    Options options;
    options.report = sink;
    options.read_only = true;
    {
        std::unique_ptr<Index> index = Index::open(dir.file("quiet.tree"), options);
        EXPECT_EQ(index->window({0, 1, 0, 1}), std::vector<int>{1});
    }  // the destructor closes, and reports as closing does
    // Must follow the scope above: the index still writes to the sink while it is destroyed, and
    // closing the sink flushes the lines that are read next.
    std::fclose(sink);
    // A single object fits in the root, which is then a data node itself, hence 0 internal nodes
    // and 1 data node.
    EXPECT_EQ(testing_support::read_file(log),
              "BlockFile Version 1.0\nThis R-Tree contains 0 internal, 1 data nodes and 1 data\n");
}

TEST(FrontDoorOpen, FailuresCarryTheirKind) {
    ScratchDir dir;
    EXPECT_TRUE(throws_error([&] { Index::open(dir.file("missing.tree")); }, ErrorKind::io_failure,
                             "^cannot open tree file .*missing.tree: No such file or directory\n$"));
    // Leaves an empty 3-d tree on disk, which both the refused create and the read-only open below
    // need.
    Index::create(dir.file("t.tree"), 3)->close();
    EXPECT_TRUE(throws_error([&] { Index::create(dir.file("t.tree"), 3); }, ErrorKind::bad_argument,
                             "^tree file .*t.tree exists; remove it or choose another name\n$"));
    Options read_only;
    read_only.read_only = true;
    std::unique_ptr<Index> index = Index::open(dir.file("t.tree"), read_only);
    // Opening is given no dimension, so the 3 has to come from the file.
    EXPECT_EQ(index->dimension(), 3);
    // Six floats are a proper 3-d box, so the refusal can only be about the read-only mode.
    EXPECT_TRUE(throws_error([&] { index->insert(1, {0, 1, 0, 1, 0, 1}); }, ErrorKind::bad_argument,
                             "^tree file .*t.tree is open read-only\n$"));
    // Compares the text the library returns with the one in the header this test was built with.
    EXPECT_STREQ(version(), QUILLON_VERSION_STRING);
}

}  // namespace
}  // namespace quillon
