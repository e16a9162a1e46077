// Insertion allocates nothing once warmed up, also when it reinserts and splits nodes:
// many insertions into one open tree, counted with a replaced global operator new (this
// file is an executable of its own, so the replacement reaches no other test).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "storage/cache.h"
#include "support/allocation_counter.h"
#include "tree_fixture.h"

namespace quillon {
namespace {

using testing_support::checked;
using testing_support::make_entry;
using testing_support::Object;
using testing_support::random_objects;
using testing_support::ScratchDir;

struct InsertCase {
    int block_length;
    int dimension;
    int cache_blocks;  // 0: straight to the file
};

std::string case_name(const InsertCase& c) {
    return "block" + std::to_string(c.block_length) + "_d" + std::to_string(c.dimension) + "_cache" +
           std::to_string(c.cache_blocks);
}
void PrintTo(const InsertCase& c, std::ostream* os) { *os << case_name(c); }

class InsertNoAllocationTest : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertNoAllocationTest, InsertionsThatSplitAllocateNothingAfterWarmUp) {
    const InsertCase c = GetParam();
    ScratchDir dir;
    Cache cache(c.cache_blocks, c.block_length);
    RTree tree(dir.file("tree.rt").c_str(), c.block_length, c.cache_blocks > 0 ? &cache : nullptr, c.dimension);
    for (const Object& o : random_objects(11, 3000, c.dimension)) tree.insert(make_entry(o));

    // The entries are made before counting: the caller's allocation is not insertion's.
    std::vector<std::unique_ptr<Entry>> more;
    for (const Object& o : random_objects(12, 1000, c.dimension, 20.0f, 3001)) more.push_back(make_entry(o));
    const int nodes = tree.data_node_count + tree.internal_node_count;
    long allocations;
    {
        allocation_counter::Scope counted;
        for (std::unique_ptr<Entry>& e : more) tree.insert(std::move(e));
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(tree.data_node_count + tree.internal_node_count, nodes + 10) << "the insertions must split nodes";
    EXPECT_EQ(tree.data_count, 4000);
    EXPECT_EQ(checked(tree), "");
}

INSTANTIATE_TEST_SUITE_P(Trees, InsertNoAllocationTest,
                         ::testing::Values(InsertCase{256, 2, 0}, InsertCase{256, 2, 20}, InsertCase{1024, 2, 20},
                                           InsertCase{512, 3, 0}),
                         [](const ::testing::TestParamInfo<InsertCase>& info) { return case_name(info.param); });

}  // namespace
}  // namespace quillon
