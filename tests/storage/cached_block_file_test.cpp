/*
 * Checks CachedBlockFile, a block file with a cache of its own, by comparing what reads through
 * the cache return with what the file holds. The fixture makes a fresh file of four blocks, each
 * filled with one letter, so one byte identifies a block's contents. cached reads through the
 * slots, and on_disk uses the base class to go round them. Most checks rest on page_faults,
 * cached_slot and next_slot, and on when a modified block reaches the file: at eviction, flush,
 * resize or destruction.
 */
#include "storage/cached_block_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/expect_error.h"

namespace quillon {
namespace {

constexpr int kLen = 64;

std::string temp_path(const std::string& name) { return ::testing::TempDir() + "quillon_cbf_" + std::to_string(getpid()) + "_" + name; }

std::vector<char> block_of(char fill) { return std::vector<char>(kLen, fill); }

// Fills a fresh file with `count` blocks, block i filled with 'a' + i.
void make_file(const std::string& path, int count, int block_length = kLen) {
    // A file left by an earlier run would keep its old blocks and stored block length, so it has
    // to go before the opening.
    std::remove(path.c_str());
    BlockFile f(path.c_str(), block_length);
    for (int i = 0; i < count; i++) {
        std::vector<char> data(block_length, static_cast<char>('a' + i));
        f.append_block(data.data());
    }
}

// What the file holds, bypassing the cache.
char on_disk(CachedBlockFile& f, int b) {
    std::vector<char> buf(f.get_block_length());
    // The cast picks the base class's read_block, which goes round the cache only as long as that
    // method is not virtual.
    static_cast<BlockFile&>(f).read_block(buf.data(), b);
    return buf[0];
}

// Counts and ages the slots like an ordinary read, so calling it to check a block can change which
// one is evicted next.
char cached(CachedBlockFile& f, int b) {
    std::vector<char> buf(f.get_block_length());
    f.read_block(buf.data(), b);
    return buf[0];
}

// Names the file after the running test, so tests run in parallel don't share one. Its blocks 0 to
// 3 hold 'a' to 'd'.
class CachedBlockFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = temp_path(info->name());
        make_file(path, 4);
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string path;
};

TEST_F(CachedBlockFileTest, CapacityZeroGoesToTheFileEveryTime) {
    CachedBlockFile f(path.c_str(), kLen, 0);
    EXPECT_EQ(cached(f, 1), 'b');
    EXPECT_EQ(cached(f, 1), 'b');
    EXPECT_EQ(f.page_faults, 2);
    auto z = block_of('z');
    f.write_block(z.data(), 2);
    EXPECT_EQ(on_disk(f, 2), 'z');
    EXPECT_EQ(f.page_faults, 2);
}

TEST_F(CachedBlockFileTest, LeastRecentlyUsedSlotIsReplaced) {
    CachedBlockFile f(path.c_str(), kLen, 2);
    // Blocks 0 and 1 fill slots 0 and 1. Rereading 0 is a hit that leaves block 1 the oldest, so
    // block 2 takes slot 1 and next_slot wraps from there to 0.
    const int reads[] = {0, 1, 0, 2};
    const int faults_after[] = {1, 2, 2, 3};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(cached(f, reads[i]), 'a' + reads[i]);
        EXPECT_EQ(f.page_faults, faults_after[i]) << "after read " << i;
    }
    EXPECT_EQ(f.cached_slot(0), 0);
    EXPECT_EQ(f.cached_slot(2), 1);  // took the slot of block 1
    EXPECT_EQ(f.cached_slot(1), -1);
    EXPECT_EQ(f.next_slot, 0);
    cached(f, 0);
    EXPECT_EQ(f.page_faults, 3);
}

TEST_F(CachedBlockFileTest, DirtyBlocksReachTheFileOnEvictionAndDestruction) {
    {
        CachedBlockFile f(path.c_str(), kLen, 1);
        auto x = block_of('x');
        f.write_block(x.data(), 0);
        EXPECT_EQ(f.page_faults, 0);  // a write miss reads nothing
        EXPECT_EQ(on_disk(f, 0), 'a');
        EXPECT_EQ(cached(f, 0), 'x');
        EXPECT_EQ(cached(f, 1), 'b');  // evicts block 0
        EXPECT_EQ(on_disk(f, 0), 'x');
        auto y = block_of('y');
        f.write_block(y.data(), 1);  // a hit: stays in the slot
        EXPECT_EQ(on_disk(f, 1), 'b');
    }
    // The block length passed here is 0 because an existing file uses its stored one. The cached
    // file's destructor has run by now, so 'y' must have reached the file.
    BlockFile plain(path.c_str(), 0);
    std::vector<char> buf(kLen);
    plain.read_block(buf.data(), 1);
    EXPECT_EQ(buf[0], 'y');
}

TEST_F(CachedBlockFileTest, FlushWritesBackAndKeepsTheBlocks) {
    CachedBlockFile f(path.c_str(), kLen, 2);
    auto x = block_of('x');
    f.write_block(x.data(), 0);
    // Unlike Cache::flush, this leaves the blocks in their slots, so the read below is a hit and
    // the count stays 0.
    f.flush();
    EXPECT_EQ(on_disk(f, 0), 'x');
    EXPECT_EQ(cached(f, 0), 'x');
    EXPECT_EQ(f.page_faults, 0);
    // A clean slot is not written again when it is evicted.
    auto w = block_of('w');
    // Changes the file behind the cache, whose slot still holds 'x'. Reading blocks 1 and 2 then
    // pushes block 0 out of the two slots; a second write-back would put 'x' over 'w'.
    static_cast<BlockFile&>(f).write_block(w.data(), 0);
    cached(f, 1);
    cached(f, 2);
    EXPECT_EQ(f.cached_slot(0), -1);
    EXPECT_EQ(on_disk(f, 0), 'w');
}

TEST_F(CachedBlockFileTest, ResizeWritesBackAndEmptiesTheSlots) {
    CachedBlockFile f(path.c_str(), kLen, 2);
    auto x = block_of('x');
    f.write_block(x.data(), 3);
    cached(f, 1);
    f.resize(3);
    EXPECT_EQ(f.capacity, 3);
    EXPECT_EQ(f.next_slot, 0);
    EXPECT_EQ(f.page_faults, 1);
    EXPECT_EQ(f.cached_slot(1), -1);
    EXPECT_EQ(on_disk(f, 3), 'x');
    EXPECT_EQ(cached(f, 3), 'x');
    // Block 3 was cached before the resize but has to be read again, which adds to the one miss on
    // block 1.
    EXPECT_EQ(f.page_faults, 2);
}

TEST_F(CachedBlockFileTest, PinReportsCachingAndUnpinChecksTheNumber) {
    CachedBlockFile f(path.c_str(), kLen, 2);
    cached(f, 1);
    EXPECT_TRUE(f.pin_block(1));
    EXPECT_FALSE(f.pin_block(2));
    // The result says whether the number is legal, not whether the block is cached: 2 is in the
    // file but in no slot. An illegal number gives false here, whereas pin_block raises an error.
    EXPECT_TRUE(f.unpin_block(2));
    EXPECT_FALSE(f.unpin_block(4));
    EXPECT_FALSE(f.unpin_block(-1));
    f.unpin_all();
    EXPECT_EQ(f.page_faults, 1);
}

TEST_F(CachedBlockFileTest, DroppedBlocksLeaveTheCache) {
    CachedBlockFile f(path.c_str(), kLen, 2);
    auto x = block_of('x');
    f.write_block(x.data(), 3);
    // The file has four blocks, so dropping five is refused and the following call still finds
    // them.
    EXPECT_FALSE(f.delete_last_blocks(5));
    EXPECT_TRUE(f.delete_last_blocks(1));
    EXPECT_EQ(f.cached_slot(3), -1);
    auto n = block_of('n');
    // The new block gets number 3 again. Had the slot of the deleted block survived, the read
    // would return 'x', and the flush could write it over 'n'.
    EXPECT_EQ(f.append_block(n.data()), 3);
    EXPECT_EQ(cached(f, 3), 'n');
    f.flush();
    EXPECT_EQ(on_disk(f, 3), 'n');
}

TEST(CachedBlockFileOpenTest, OpenedFileKeepsItsStoredBlockLength) {
    std::string path = temp_path("stored_length");
    make_file(path, 2, 32);
    {
        CachedBlockFile f(path.c_str(), 512, 2);
        // The 512 asked for gives way to the 32 stored in the file, so buffers must be sized by
        // get_block_length, not by the constructor's argument.
        EXPECT_EQ(f.get_block_length(), 32);
        std::vector<char> buf(32, 0);
        f.read_block(buf.data(), 1);
        // Looks at the last byte, to show that the whole 32-byte block was copied.
        EXPECT_EQ(buf[31], 'b');
        std::vector<char> z(32, 'z');
        f.write_block(z.data(), 0);
    }
    BlockFile plain(path.c_str(), 0);
    std::vector<char> buf(32);
    plain.read_block(buf.data(), 0);
    EXPECT_EQ(buf[31], 'z');
    std::remove(path.c_str());
}

// Inherits the four-block file, so 4 is the first number past its end.
class CachedBlockFileFailureTest : public CachedBlockFileTest {};

// The illegal-block lines belong on standard output (the read's without the full stop),
// their line end on the error stream.
TEST_F(CachedBlockFileFailureTest, IllegalBlocks) {
    CachedBlockFile f(path.c_str(), kLen, 2);
    std::vector<char> buf(kLen);
    struct Case {
        std::function<void()> request;
        const char* line;
    } cases[] = {
        {[&] { f.read_block(buf.data(), 4); }, "The requested block 4 is illegal"},
        {[&] { f.read_block(buf.data(), -1); }, "The requested block -1 is illegal"},
        {[&] { f.write_block(buf.data(), 4); }, "Requested block 4 is illegal."},
        {[&] { f.pin_block(-1); }, "Requested block -1 is illegal."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(testing_support::throws_error(c.request, ErrorKind::bad_argument, "^\n$", c.line));
    }
    EXPECT_EQ(f.page_faults, 0);
}

TEST_F(CachedBlockFileFailureTest, NegativeCapacity) {
    // The constructor's message has no line end, while the one from resize below has. Both
    // patterns are anchored, so they tell the two apart.
    EXPECT_TRUE(testing_support::throws_error([&] { CachedBlockFile(path.c_str(), kLen, -1); },
                                              ErrorKind::bad_argument, "^Cache size cannot be negative$"));
    CachedBlockFile f(path.c_str(), kLen, 1);
    EXPECT_TRUE(testing_support::throws_error([&] { f.resize(-3); }, ErrorKind::bad_argument,
                                              "^Cache size cannot be negative\n$"));
}

}  // namespace
}  // namespace quillon
