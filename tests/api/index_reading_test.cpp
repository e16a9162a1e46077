// What the program's reading modes ask of an Index beside the queries: an index without
// a cache, the whole walk's report, one cache shared by two indexes, a join through a
// visitor, a browser started again from another point, and an index dropped while an
// exception unwinds.
#include "quillon/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rtree/tree_fixture.h"
#include "rtree/tree_header.h"
#include "storage/block_file.h"
#include "storage/coding.h"
#include "support/expect_error.h"
#include "support/index_options.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::Object;
using testing_support::ScratchDir;
using testing_support::throws_error;

class IndexReadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        objects = testing_support::random_objects(23, 500, 2);
        std::unique_ptr<Index> index = Index::create(path(), 2, new_tree(256, 0));
        for (const Object& o : objects) index->insert(o.id, o.mbr.data());
        index->close();
    }

    std::string path() const { return dir.file("t.tree"); }

    ScratchDir dir;
    std::vector<Object> objects;
};

Options without_cache() {
    Options options = read_only_tree(0);
    options.no_cache = true;
    return options;
}

// No cache object: the same answers, nothing metered; a cache set later counts again.
TEST_F(IndexReadingTest, AnIndexWithoutACacheAnswersAlikeAndMetersNothing) {
    std::unique_ptr<Index> bare = Index::open(path(), without_cache());
    std::unique_ptr<Index> metered = Index::open(path(), read_only_tree(0));
    const float window[4] = {100, 600, 200, 700};
    std::vector<int> bare_ids, metered_ids;
    EXPECT_EQ(bare->range(window, bare_ids), 0);
    EXPECT_GT(metered->range(window, metered_ids), 0);
    EXPECT_EQ(bare_ids, metered_ids);
    const float point[2] = {500, 500};
    std::vector<Neighbour> near_bare = bare->nearest(point, 7), near_metered = metered->nearest(point, 7);
    ASSERT_EQ(near_bare.size(), near_metered.size());
    for (std::size_t i = 0; i < near_bare.size(); i++) EXPECT_EQ(near_bare[i].id, near_metered[i].id);
    EXPECT_EQ(bare->io(), 0);
    EXPECT_EQ(bare->cache_blocks(), 0);
    EXPECT_EQ(bare->check_report().problems, std::vector<std::string>());

    bare->set_cache_blocks(0);
    bare_ids.clear();
    metered_ids.clear();
    EXPECT_EQ(bare->range(window, bare_ids), metered->range(window, metered_ids));
    EXPECT_GT(bare->io(), 0);
}

// The report of the walk agrees with the stats and the header; a damaged node is listed.
TEST_F(IndexReadingTest, TheCheckReportGivesTheWalksHeightAndCounts) {
    std::unique_ptr<Index> index = Index::open(path(), without_cache());
    const CheckReport report = index->check_report();
    const IndexStats stats = index->stats();
    EXPECT_TRUE(report.ok());
    EXPECT_EQ(report.height, stats.height);
    EXPECT_GE(report.height, 2);
    EXPECT_EQ(report.data_count, static_cast<long long>(objects.size()));
    EXPECT_EQ(report.data_nodes, stats.data_node_count);
    EXPECT_EQ(report.internal_nodes, stats.internal_node_count);
    EXPECT_TRUE(stats.problems.empty());
    index->close();

    // The header claims five objects more than the walk reaches.
    std::string bytes = testing_support::read_file(path());
    unsigned char count[4];
    put_i32(count, static_cast<int>(objects.size()) + 5);
    bytes.replace(BlockFile::kPrefixSize + TreeHeader::kDataCountOffset, 4, reinterpret_cast<char*>(count), 4);
    testing_support::write_file(path(), bytes);
    index = Index::open(path(), without_cache());
    const CheckReport damaged = index->check_report();
    ASSERT_EQ(damaged.problems.size(), 1u);
    EXPECT_EQ(damaged.problems, index->check());
    EXPECT_EQ(damaged.data_count, static_cast<long long>(objects.size()));
    EXPECT_EQ(index->stats().data_count, static_cast<int>(objects.size()) + 5);
    EXPECT_EQ(index->stats().problems, damaged.problems);
}

// Two read-only indexes of one block length read through one cache; io() is its count.
TEST_F(IndexReadingTest, TwoReadOnlyIndexesShareOneCache) {
    std::unique_ptr<Index> a = Index::open(path(), read_only_tree(40));
    std::unique_ptr<Index> b = Index::open(path(), without_cache());
    b->share_cache(*a);
    EXPECT_EQ(b->cache_blocks(), 40);
    const float window[4] = {0, 1000, 0, 1000};
    std::vector<int> ids;
    const int io = b->range(window, ids);
    EXPECT_GT(io, 0);
    EXPECT_EQ(a->io(), io);
    EXPECT_EQ(b->io(), io);
    // The cache outlives the index that made it.
    a->close();
    a.reset();
    ids.clear();
    b->range(window, ids);
    EXPECT_EQ(ids.size(), objects.size());

    std::unique_ptr<Index> c = Index::open(path(), read_only_tree(4));
    const std::string other = dir.file("other.tree");
    Index::create(other, 2, new_tree(512, 0))->close();
    std::unique_ptr<Index> wide = Index::open(other, read_only_tree(4));
    std::unique_ptr<Index> writable = Index::create(dir.file("w.tree"), 2, new_tree(256, 4));
    EXPECT_TRUE(throws_error([&] { c->share_cache(*wide); }, ErrorKind::bad_argument,
                             "have blocks of 256 and 512 bytes: one cache holds blocks of one length\n$"));
    EXPECT_TRUE(throws_error([&] { c->share_cache(*writable); }, ErrorKind::bad_argument,
                             "can share a cache only when both are read-only\n$"));
}

// The visitor form hands over the pairs of the vector form, with the same reads.
TEST_F(IndexReadingTest, AJoinThroughAVisitorKeepsNothingAndCountsAlike) {
    std::unique_ptr<Index> a = Index::open(path(), read_only_tree(0));
    std::unique_ptr<Index> b = Index::open(path(), read_only_tree(0));
    const Joined joined = a->join(*b, 3.0);
    std::vector<std::pair<int, int>> visited;
    const JoinTotals totals = a->join(*b, 3.0, [&](int ia, int ib) { visited.emplace_back(ia, ib); });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, joined.pairs);
    EXPECT_EQ(totals.pairs, static_cast<long long>(joined.pairs.size()));
    EXPECT_EQ(totals.io_a, joined.io_a);
    EXPECT_EQ(totals.io_b, joined.io_b);
    EXPECT_GT(totals.io_b, 0);
}

// A restarted browser gives a fresh browser's objects, distances and reads, also after
// the tree changed; its point is checked as browse() checks it.
TEST_F(IndexReadingTest, ARestartedBrowserAnswersAsANewOne) {
    std::unique_ptr<Index> index = Index::open(path(), new_tree(256, 0));
    auto first = [&](IndexBrowser& browser, int n, long long& io) {
        std::vector<std::pair<int, float>> found;
        int id;
        float distance;
        while (static_cast<int>(found.size()) < n && browser.next(id, distance)) found.emplace_back(id, distance);
        io = browser.io();
        return found;
    };
    const float p[2] = {300, 300}, q[2] = {800, 100};
    IndexBrowser browser = index->browse(p);
    long long io_p = 0, io_q = 0, io_fresh = 0;
    first(browser, 30, io_p);
    browser.restart(q);
    const auto restarted = first(browser, 30, io_q);
    IndexBrowser fresh = index->browse(q);
    EXPECT_EQ(restarted, first(fresh, 30, io_fresh));
    EXPECT_EQ(io_q, io_fresh);

    index->insert(99999, {800, 800, 100, 100});
    EXPECT_TRUE(throws_error([&] { first(browser, 1, io_q); }, ErrorKind::bad_argument, "changed while browsing"));
    browser.restart(q);
    EXPECT_EQ(first(browser, 1, io_q).front().first, 99999);
    EXPECT_TRUE(throws_error([&] { browser.restart({1, 2, 3}); }, ErrorKind::bad_argument,
                             "^a point of a 2-d index holds 2 floats, not 3\n$"));
}

// Dropped while an exception unwinds, an index keeps nothing uncommitted and prints
// nothing, not even its statistics line.
TEST_F(IndexReadingTest, AnIndexDroppedByAnExceptionRollsBackSilently) {
    std::FILE* lines = std::tmpfile();
    ASSERT_NE(lines, nullptr);
    Options options;
    options.report = lines;
    try {
        std::unique_ptr<Index> index = Index::open(path(), options);
        index->insert(77777, {1, 2, 1, 2});
        throw std::runtime_error("the caller failed");
    } catch (const std::runtime_error&) {
    }
    std::rewind(lines);
    char text[256] = {0};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, lines);
    std::fclose(lines);
    EXPECT_EQ(std::string(text, n), "BlockFile Version 1.0\n");
    std::unique_ptr<Index> index = Index::open(path(), read_only_tree(0));
    EXPECT_EQ(index->data_count(), static_cast<int>(objects.size()));
    EXPECT_TRUE(index->check().empty());
}

}  // namespace
}  // namespace quillon
