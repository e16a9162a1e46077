// Trees in transactions: commit, rollback, failures that roll back, read-only trees.
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/cache.h"
#include "storage/file_io.h"
#include "tree_fixture.h"

namespace quillon {
namespace {

using testing_support::checked;
using testing_support::file_bytes;
using testing_support::insert_all;
using testing_support::make_entry;
using testing_support::random_objects;
using testing_support::ScratchDir;
using testing_support::throws_error;

// Runs changes, commits, rollbacks and injected write failures on a stored tree of 600 objects,
// and judges the outcome by the file's bytes, the object count and the tree check. The fixture
// builds that tree anew for each test and closes it before the test body starts, so each body
// opens it by path with a cache of its own choice. Write failures are armed through
// fail_nth_write, which is not tied to one tree, so they have to be disarmed again. L is the block
// length shared by the trees and their caches.
constexpr int L = 256;

TreeOptions read_only() {
    TreeOptions o;
    o.read_only = true;
    return o;
}

class TreeTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("tree");
        // Declared before the tree so that it is destroyed after it; the tree may still need its
        // cache while closing.
        Cache cache(20, L);
        RTree tree(path.c_str(), L, &cache, 2);
        // There is no commit here: the tree's destructor stores these insertions at the end of
        // SetUp.
        insert_all(tree, stored);
    }
    // Runs even when a test body stops early, so an armed write failure cannot reach the next
    // test.
    void TearDown() override { fail_nth_write(0, 0); }

    ScratchDir dir;
    std::string path;
    const std::vector<testing_support::Object> stored = random_objects(1, 600, 2);
    // Ids 10000 to 10299, clear of the stored ids 1 to 600.
    const std::vector<testing_support::Object> more = random_objects(2, 300, 2, 20.0f, 10000);
};

TEST_F(TreeTransactionTest, RollbackForgetsEverythingSinceTheLastCommit) {
    const auto before = file_bytes(path);
    Cache cache(20, L);
    {
        RTree tree(path.c_str(), &cache);
        insert_all(tree, {more.begin(), more.begin() + 100});
        for (int i = 0; i < 50; i++) ASSERT_TRUE(tree.delete_entry(*make_entry(stored[i])));
        tree.rollback();
        EXPECT_EQ(tree.data_count, 600);
        EXPECT_EQ(checked(tree), "");
        // Compared while the tree is still open: rollback itself has to restore the file, not the
        // later close.
        EXPECT_EQ(file_bytes(path), before);

        insert_all(tree, {more.begin(), more.begin() + 100});  // the tree works on after a rollback
        tree.commit();
        // The commit fixed 600 + 100 = 700 objects; these 200 are dropped by the second rollback,
        // which must return to the commit and not to the opening.
        insert_all(tree, {more.begin() + 100, more.end()});
        tree.rollback();
        EXPECT_EQ(tree.data_count, 700);
        EXPECT_EQ(checked(tree), "");
    }
    // The destructor stores pending changes, so this also shows that none were left after the
    // rollback.
    RTree reopened(path.c_str(), &cache);
    EXPECT_EQ(reopened.data_count, 700);
    EXPECT_EQ(checked(reopened), "");
}

// A commit writes the tree's changed blocks but keeps them cached, so the queries after
// it count exactly the faults they would have counted without it.
TEST_F(TreeTransactionTest, CommitChangesNoIoCount) {
    // Index 0 is the run without commits, index 1 the run with them.
    std::vector<int> faults[2];
    std::vector<unsigned char> files[2];
    for (int with_commits = 0; with_commits < 2; with_commits++) {
        ScratchDir copy;
        const std::string p = copy.file("tree");
        // Each run changes its tree, so each gets a copy of the same starting file, and a new
        // cache so that both start cold.
        std::filesystem::copy_file(path, p);
        Cache cache(15, L);
        {
            RTree tree(p.c_str(), &cache);
            for (int i = 0; i < 300; i++) {
                tree.insert(make_entry(more[i]));
                // Commits after insertions 0, 7, 14 and so on up to 294, 43 times in all.
                if (with_commits && i % 7 == 0) tree.commit();
                const float w[4] = {more[i].mbr[0], more[i].mbr[0] + 60, more[i].mbr[2], more[i].mbr[2] + 60};
                // Taken after the insertion and the commit, so only the query's own faults are
                // counted.
                const int start = cache.page_faults();
                testing_support::tree_range(tree, w);
                faults[with_commits].push_back(cache.page_faults() - start);
            }
        }
        files[with_commits] = file_bytes(p);
    }
    EXPECT_EQ(faults[0], faults[1]);
    EXPECT_EQ(files[0], files[1]);
}

// An insertion whose write fails (a full disk, injected at every write of the run in
// turn) throws with the reason; the failed tree rolls back, and the file is as before.
TEST_F(TreeTransactionTest, FailedWriteDuringInsertionsLeavesTheFileAsBefore) {
    const auto before = file_bytes(path);
    long long writes = 0;
    {
        Cache cache(5, L);
        RTree tree(path.c_str(), &cache);
        // Counting starts once the tree is open and includes close, the same span in which the
        // failures are injected below.
        const long long start = write_calls();
        insert_all(tree, {more.begin(), more.begin() + 60});
        tree.close();
        writes = write_calls() - start;
    }
    {
        // The counting run changed the file, so its old bytes are put back. The temporary stream
        // closes at the end of the statement, which flushes them.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(before.begin(), before.end());
    }
    ASSERT_GT(writes, 20);
    // Spreads the failures over the run in at most 25 steps. With 100 writes the step is 1 + 4 = 5
    // and n runs through 1, 6, ..., 96; below 25 writes the step is 1 and each write gets its
    // turn.
    for (long long n = 1; n <= writes; n += 1 + writes / 25) {
        SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(writes));
        Cache cache(5, L);
        {
            RTree tree(path.c_str(), &cache);
            // Armed only after opening, so that n counts the same writes as the first run did.
            fail_nth_write(n, ENOSPC);
            EXPECT_TRUE(throws_error(
                [&] {
                    insert_all(tree, {more.begin(), more.begin() + 60});
                    // With blocks held in the cache, some writes happen only here. Calling close
                    // explicitly lets their failure reach the test as an exception.
                    tree.close();
                },
                ErrorKind::io_failure, "(BlockFile|Journal): " + path + ".*: No space left on device\n$"));
            // Disarmed while the tree still exists, so its destructor runs without an injected
            // failure.
            fail_nth_write(0, 0);
        }
        EXPECT_EQ(file_bytes(path), before);
        // Read-only, so that looking at the result cannot alter the file.
        RTree reopened(path.c_str(), &cache, read_only());
        EXPECT_EQ(reopened.data_count, 600);
    }
}

TEST_F(TreeTransactionTest, ReadOnlyTreeWritesNothingAndIgnoresTransactions) {
    const auto before = file_bytes(path);
    Cache cache(20, L);
    {
        RTree tree(path.c_str(), &cache, read_only());
        EXPECT_TRUE(tree.is_read_only());
        const float w[4] = {0, 500, 0, 500};
        EXPECT_EQ(testing_support::tree_range(tree, w), testing_support::brute_range(stored, w));
        tree.commit();
        tree.rollback();
        // Opened while the first reader is still open: read-only trees must not shut each other
        // out.
        RTree second_reader(path.c_str(), nullptr, read_only());
        EXPECT_EQ(second_reader.data_count, 600);
    }
    EXPECT_EQ(file_bytes(path), before);
}

}  // namespace
}  // namespace quillon
