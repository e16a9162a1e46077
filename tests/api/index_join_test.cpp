// Index::join: the library's front door to the spatial join, sorted pairs and each
// index's I/O, against a brute-force join.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillon/index.h"
#include "search/join_fixture.h"
#include "support/expect_error.h"
#include "support/index_options.h"
#include "support/scratch_dir.h"

namespace quillon {
namespace {

// Builds trees from generated objects and checks their joins against brute-force pairs: at
// distance 0, at distance 2, and of a tree with itself. The helper inserts the objects one by one
// and hands the open index to the caller, who joins it without a commit in between. Refused joins,
// for trees of unlike dimension and for a negative distance, come last.
std::unique_ptr<Index> index_of(const std::string& path, int d, const std::vector<join_testing::Obj>& objs) {
    std::unique_ptr<Index> index = Index::create(path, d, new_tree(256, 4));
    for (const join_testing::Obj& o : objs) index->insert(o.id, o.mbr.data());
    return index;
}

TEST(IndexJoinTest, SortedPairsAndEachIndexsReads) {
    testing_support::ScratchDir dir;
    const auto a = join_testing::grid_objects(31, 600, 2), b = join_testing::grid_objects(32, 300, 2);
    std::unique_ptr<Index> ia = index_of(dir.file("a"), 2, a), ib = index_of(dir.file("b"), 2, b);
    ia->reset_io();
    ib->reset_io();
    const Joined joined = ia->join(*ib);
    EXPECT_EQ(joined.pairs, join_testing::brute_join(a, b, 0));
    EXPECT_GT(joined.io_a, 0);
    // Compared before the later joins, which read through the same indexes and would move their
    // meters past the counts stored in joined.
    EXPECT_EQ(joined.io_a, ia->io());
    EXPECT_EQ(joined.io_b, ib->io());
    EXPECT_EQ(ia->join(*ib, 2.0).pairs, join_testing::brute_join(a, b, 2.0));
    EXPECT_EQ(ia->join(*ia).pairs, join_testing::brute_self_join(a, 0, false));

    std::unique_ptr<Index> i3 = index_of(dir.file("c"), 3, join_testing::grid_objects(33, 20, 3));
    EXPECT_TRUE(testing_support::throws_error([&] { ia->join(*i3); }, ErrorKind::bad_argument,
                                              "the trees differ in dimension \\(2 and 3\\)"));
    // The trees are the pair that joined above, so only the distance can be at fault.
    EXPECT_TRUE(testing_support::throws_error([&] { ia->join(*ib, -2.0); }, ErrorKind::bad_argument,
                                              "the distance must be a finite number >= 0"));
}

}  // namespace
}  // namespace quillon
