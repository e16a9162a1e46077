/*
 * Runs a Cache against real block files and compares three things: the bytes it returns, the bytes
 * on disk and its page-fault count. Owners fill their files with blocks whose bytes tell owner,
 * number and version, so a comparison shows whose copy was served. read_through and write_through
 * go by way of the cache, while on_disk and put_on_disk go round it, which tells a hit from a read
 * of the file. Tests declare owners before the caches that serve them, so a cache is destroyed
 * while its owners still exist. Later tests open files read-only and compare addresses to learn
 * whether a block came from the map or from a slot.
 */
#include "storage/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "storage/block_file.h"
#include "support/expect_error.h"

namespace quillon {
namespace {

// The expected messages spell out 32 and 64 (twice this) as text, so they must change together
// with this value. block_of writes bytes 0 and 1, so it can't go below 2.
constexpr int kLen = 32;

// Works only while a test is running, because current_test_info returns null otherwise. The
// process id keeps parallel runs apart. The test name ends up in the path, and some expected
// messages match on it.
std::string temp_path(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "quillon_cache_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag;
}

// Block b of the owner tagged t: byte 0 the tag, byte 1 the block, the rest a version.
std::vector<char> block_of(char tag, int b, char version = 'v') {
    // The default version 'v' is also what TestOwner puts in a new file, so block_of(tag, b)
    // stands for an untouched block.
    std::vector<char> data(kLen, version);
    data[0] = tag;
    data[1] = static_cast<char>(b);
    return data;
}

// An owner as a tree would be one: a file of its own, identified by its address.
struct TestOwner final : CacheOwner {
    // The comma expression deletes a leftover file of the same name before file opens it;
    // otherwise the appended blocks would follow the old ones.
    TestOwner(const std::string& file_path, char owner_tag, int count, int length = kLen)
        : path((std::remove(file_path.c_str()), file_path)), tag(owner_tag), file(path.c_str(), length) {
        for (int b = 0; b < count; b++) {
            auto data = block_of(tag, b);
            // append_block is handed a buffer as long as the file's blocks: with a length of 64,
            // 32 more 'v' bytes follow the 32 from block_of.
            data.resize(length, 'v');
            file.append_block(data.data());
        }
    }
    ~TestOwner() { std::remove(path.c_str()); }
    BlockFile& owner_file() override { return file; }

    // What the file holds, bypassing the cache.
    std::vector<char> on_disk(int b) {
        std::vector<char> data(file.get_block_length());
        file.read_block(data.data(), b);
        return data;
    }
    // The source buffer holds kLen bytes, so this suits just the owners whose file has that block
    // length. A copy of the block in a cache slot is not touched.
    void put_on_disk(int b, char version) { file.write_block(block_of(tag, b, version).data(), b); }

    // Must stay declared before file: members are initialized in declaration order, and file is
    // opened with path.c_str().
    std::string path;
    char tag;
    BlockFile file;
};

std::vector<char> read_through(Cache& cache, int b, TestOwner& owner) {
    // The buffer starts as zeros, so a read that copied nothing can't pass for a block with a
    // letter as its tag.
    std::vector<char> data(kLen);
    EXPECT_TRUE(cache.read_block(data.data(), b, &owner));
    return data;
}

void write_through(Cache& cache, int b, TestOwner& owner, char version) {
    // The source vector is a temporary that dies at the end of this statement, so the later reads
    // also show that the cache kept its own copy of the bytes.
    EXPECT_TRUE(cache.write_block(block_of(owner.tag, b, version).data(), b, &owner));
}

TEST(CacheTest, CapacityZeroGoesToTheFileEveryTime) {
    TestOwner owner(temp_path("a"), 'A', 3);
    Cache cache(0, kLen);
    EXPECT_EQ(cache.page_faults(), 0);
    EXPECT_EQ(read_through(cache, 1, owner), block_of('A', 1));
    // Changing the file between two reads of one block tells them apart: a kept copy would still
    // show 'v'.
    owner.put_on_disk(1, 'w');
    EXPECT_EQ(read_through(cache, 1, owner), block_of('A', 1, 'w'));
    EXPECT_EQ(cache.page_faults(), 2);
    // Without slots there is nowhere to hold a modified block, so the write has to be in the file
    // by the next line, with no flush.
    write_through(cache, 2, owner, 'x');
    EXPECT_EQ(owner.on_disk(2), block_of('A', 2, 'x'));
    EXPECT_EQ(cache.page_faults(), 2) << "writes cost nothing";
}

// The meter counts past what 32 bits hold (a long run of charges and misses never
// wraps), and a reset starts it again from 0.
TEST(CacheTest, MeterCountsPastThirtyTwoBitsAndResets) {
    TestOwner owner(temp_path("m"), 'M', 2);
    Cache cache(1, kLen);
    cache.add_page_faults(INT32_MAX);
    cache.add_page_faults(INT32_MAX);
    read_through(cache, 0, owner);
    read_through(cache, 0, owner);  // a hit
    read_through(cache, 1, owner);
    // The two charges make 4294967294 and the misses on blocks 0 and 1 add 2, giving 4294967296,
    // or 2 to the 32nd. A 32-bit counter would have wrapped to exactly 0 here.
    EXPECT_EQ(cache.page_faults(), 2 * static_cast<std::int64_t>(INT32_MAX) + 2);
    cache.reset_page_faults();
    EXPECT_EQ(cache.page_faults(), 0);
    // The single slot was last filled with block 1, so block 0 misses and the count goes from 0 to
    // 1.
    read_through(cache, 0, owner);
    EXPECT_EQ(cache.page_faults(), 1);
}

// The view hands out what read_block copies, with the same faults: the slot's bytes
// when there are slots (written blocks included), the caller's buffer when there are none.
TEST(CacheTest, ViewShowsWhatReadBlockCopies) {
    for (int capacity : {0, 1, 3}) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        TestOwner owner(temp_path("v" + std::to_string(capacity)), 'V', 4);
        // Both caches work on the same file and take the same write, so each has its own modified
        // copy of block 2. Whichever writes back first, the file ends up with the same bytes.
        Cache viewed(capacity, kLen), copied(capacity, kLen);
        write_through(viewed, 2, owner, 'x');
        write_through(copied, 2, owner, 'x');
        // The seven reads cost 7 faults with no slots. With one slot they cost 6, since just the
        // first read of block 2 finds the written copy. With three they cost 4: blocks 0, 1, 3,
        // and 0 again after block 3 took its slot.
        for (int b : {2, 0, 1, 2, 3, 0, 2}) {
            std::vector<char> fallback(kLen, '?');
            // The view is used at once, before another request to this cache can reuse the slot it
            // points into.
            const char* view = viewed.read_block_view(fallback.data(), b, &owner);
            EXPECT_EQ(view == fallback.data(), capacity == 0) << "block " << b;
            EXPECT_EQ(std::vector<char>(view, view + kLen), read_through(copied, b, owner)) << "block " << b;
            EXPECT_EQ(viewed.page_faults(), copied.page_faults()) << "block " << b;
        }
        viewed.flush();
        copied.flush();
    }
}

TEST(CacheTest, RepeatedReadHitsTheCache) {
    TestOwner owner(temp_path("a"), 'A', 3);
    for (int capacity : {1, 2, 5}) {
        SCOPED_TRACE(capacity);
        Cache cache(capacity, kLen);
        EXPECT_EQ(read_through(cache, 2, owner), block_of('A', 2));
        owner.put_on_disk(2, 'w');  // a hit must not look at the file
        EXPECT_EQ(read_through(cache, 2, owner), block_of('A', 2));
        EXPECT_EQ(cache.page_faults(), 1);
        // Puts the original bytes back, because the next capacity starts with an empty cache over
        // the same file and expects version 'v'.
        owner.put_on_disk(2, 'v');
    }
}

TEST(CacheTest, WriteMissFillsASlotWithoutReadingOrCounting) {
    TestOwner owner(temp_path("a"), 'A', 2);
    Cache cache(2, kLen);
    write_through(cache, 1, owner, 'x');
    // A write replaces the whole block, so a miss has no need of the old bytes and costs no fault.
    EXPECT_EQ(cache.page_faults(), 0);
    EXPECT_EQ(owner.on_disk(1), block_of('A', 1)) << "the block stays in the cache until evicted or flushed";
    EXPECT_EQ(read_through(cache, 1, owner), block_of('A', 1, 'x'));
    write_through(cache, 1, owner, 'y');  // a write hit
    EXPECT_EQ(read_through(cache, 1, owner), block_of('A', 1, 'y'));
    EXPECT_EQ(cache.page_faults(), 0);
}

TEST(CacheTest, ReplacementOfTheOldestSlot) {
    struct Case {
        std::vector<int> reads;
        int faults;
        int fourth_in_slot;  // where block 3 went
        // The value of next_slot after the last read. It follows the slot filled last, which need
        // not make it the least recently used one.
        int next_slot;
        int evicted;
    };
    // In the third row blocks 0, 1 and 2 fill slots 0, 1 and 2, and rereading 1 and 0 leaves slot
    // 2 the oldest. Block 3 goes there, and next_slot becomes (2 + 1) mod 3 = 0, although slot 1
    // was used longer ago than slot 0.
    const Case cases[] = {
        {{0, 1, 2, 3}, 4, 0, 1, 0},
        {{0, 1, 2, 0, 3}, 4, 1, 2, 1},
        {{0, 1, 2, 1, 0, 3}, 4, 2, 0, 2},
    };
    TestOwner owner(temp_path("a"), 'A', 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reads));
        Cache cache(3, kLen);
        for (int b : c.reads) ASSERT_EQ(read_through(cache, b, owner), block_of('A', b));
        EXPECT_EQ(cache.page_faults(), c.faults);
        EXPECT_EQ(cache.next_slot, c.next_slot);
        EXPECT_EQ(cache.find_slot(3, &owner), c.fourth_in_slot);
        EXPECT_EQ(cache.find_slot(c.evicted, &owner), -1);
        // These reads are hits, so they change the age of the slots but not their contents, and
        // the count stays at c.faults.
        for (int b = 0; b < 4; b++) {
            if (b == c.evicted) continue;
            read_through(cache, b, owner);
            EXPECT_EQ(cache.page_faults(), c.faults) << "block " << b << " should still be cached";
        }
        // Has to come last: this miss takes over a slot, so a check of the other blocks after it
        // could fail.
        read_through(cache, c.evicted, owner);
        EXPECT_EQ(cache.page_faults(), c.faults + 1);
    }
}

TEST(CacheTest, FreeSlotsAreFoundFromNextSlotOnwards) {
    TestOwner owner(temp_path("a"), 'A', 6);
    Cache cache(3, kLen);
    for (int b : {0, 1, 2, 3}) read_through(cache, b, owner);  // slot 0 now holds 3, next_slot 1
    cache.flush();
    EXPECT_EQ(cache.next_slot, 1) << "flush leaves next_slot alone";
    // With three free slots, a search from slot 0 would pick 0. Starting at next_slot gives slot
    // 1, and next_slot moves on to 2.
    read_through(cache, 4, owner);
    EXPECT_EQ(cache.find_slot(4, &owner), 1);
    EXPECT_EQ(cache.next_slot, 2);
}

TEST(CacheTest, PinnedSlotsAreReplacedLikeOthers) {
    TestOwner owner(temp_path("a"), 'A', 3);
    Cache cache(2, kLen);
    EXPECT_FALSE(cache.pin_block(0, &owner)) << "block 0 is not cached";
    read_through(cache, 0, owner);
    read_through(cache, 1, owner);
    EXPECT_TRUE(cache.pin_block(0, &owner));
    // Reading block 1 after the pin makes block 0 the oldest whether or not pinning counts as a
    // use.
    read_through(cache, 1, owner);  // block 0, pinned, is now the oldest
    read_through(cache, 2, owner);
    EXPECT_EQ(cache.find_slot(2, &owner), 0) << "the pinned block was the victim";
    EXPECT_NE(cache.find_slot(1, &owner), -1);
    EXPECT_FALSE(cache.pin_block(0, &owner));
    // Three first reads, of blocks 0, 1 and 2. Asking to pin a block that is not cached neither
    // loads it nor counts.
    EXPECT_EQ(cache.page_faults(), 3);
}

TEST(CacheTest, OwnersWithEqualBlockNumbersStayApart) {
    TestOwner a(temp_path("a"), 'A', 2);
    TestOwner b(temp_path("b"), 'B', 2);
    // Four slots are just enough for blocks 0 and 1 of both owners, so nothing is evicted and a
    // wrong answer can come only from mixing up owners.
    Cache cache(4, kLen);
    EXPECT_EQ(read_through(cache, 0, a), block_of('A', 0));
    EXPECT_EQ(read_through(cache, 0, b), block_of('B', 0));
    EXPECT_EQ(cache.page_faults(), 2);
    write_through(cache, 1, a, 'x');
    // A's modified block 1 is already in a slot. If the block number alone were the key, this
    // would be a hit returning A's bytes; instead it is the third fault.
    EXPECT_EQ(read_through(cache, 1, b), block_of('B', 1));
    EXPECT_EQ(read_through(cache, 1, a), block_of('A', 1, 'x'));
    EXPECT_EQ(read_through(cache, 0, a), block_of('A', 0));
    EXPECT_EQ(cache.page_faults(), 3);
    EXPECT_NE(cache.find_slot(0, &a), cache.find_slot(0, &b));
    EXPECT_NE(cache.find_slot(1, &a), cache.find_slot(1, &b));
    cache.flush();
    EXPECT_EQ(a.on_disk(1), block_of('A', 1, 'x'));
    EXPECT_EQ(b.on_disk(1), block_of('B', 1));
}

TEST(CacheTest, EvictedDirtyBlockGoesToItsOwnersFile) {
    TestOwner a(temp_path("a"), 'A', 2);
    TestOwner b(temp_path("b"), 'B', 2);
    Cache cache(2, kLen);
    read_through(cache, 0, b);        // slot 0
    write_through(cache, 1, a, 'x');  // slot 1, dirty
    read_through(cache, 0, b);        // a hit: A's block 1 is now the oldest
    EXPECT_EQ(read_through(cache, 1, b), block_of('B', 1));  // evicts it
    EXPECT_EQ(cache.find_slot(1, &b), 1);
    // No flush has run, so the takeover of slot 1 alone put these bytes in A's file. The next line
    // shows they did not land at the same block number of B's file.
    EXPECT_EQ(a.on_disk(1), block_of('A', 1, 'x'));
    EXPECT_EQ(b.on_disk(1), block_of('B', 1));
    // A clean victim is not written: a change made behind the cache's back survives.
    b.put_on_disk(0, 'w');
    // Slot 1 was filled after the last use of slot 0, so slot 0 is the victim.
    read_through(cache, 0, a);  // evicts B's clean block 0
    EXPECT_EQ(cache.find_slot(0, &a), 0);
    EXPECT_EQ(b.on_disk(0), block_of('B', 0, 'w'));
    EXPECT_EQ(a.on_disk(0), block_of('A', 0));
    // The misses on B's blocks 0 and 1 and on A's block 0. A's write miss is not counted.
    EXPECT_EQ(cache.page_faults(), 3);
}

TEST(CacheTest, FlushWritesBackAndEmptiesEverySlot) {
    TestOwner a(temp_path("a"), 'A', 3);
    TestOwner b(temp_path("b"), 'B', 3);
    Cache cache(4, kLen);
    write_through(cache, 0, a, 'x');
    write_through(cache, 2, b, 'y');
    read_through(cache, 1, a);
    read_through(cache, 1, b);
    // The two read misses make this 2; the two writes add nothing.
    const int faults = cache.page_faults();
    cache.flush();
    EXPECT_EQ(cache.page_faults(), faults);
    EXPECT_EQ(a.on_disk(0), block_of('A', 0, 'x'));
    EXPECT_EQ(b.on_disk(2), block_of('B', 2, 'y'));
    for (TestOwner* o : {&a, &b})
        for (int blk = 0; blk < 3; blk++) EXPECT_EQ(cache.find_slot(blk, o), -1);
    // A version that no slot has held: reading back 'z' shows that the block was fetched anew
    // after the flush.
    a.put_on_disk(0, 'z');
    EXPECT_EQ(read_through(cache, 0, a), block_of('A', 0, 'z'));
    EXPECT_EQ(read_through(cache, 1, b), block_of('B', 1));
    // Both reads miss, including block 1 of B, which was unmodified when flush emptied its slot.
    EXPECT_EQ(cache.page_faults(), faults + 2);
    cache.flush();
    EXPECT_EQ(a.on_disk(0), block_of('A', 0, 'z')) << "clean slots are not written back";
}

TEST(CacheTest, ResizeFlushesAndKeepsTheCount) {
    TestOwner a(temp_path("a"), 'A', 4);
    Cache cache(4, kLen);
    read_through(cache, 0, a);
    write_through(cache, 3, a, 'x');
    write_through(cache, 2, a, 'y');
    // Block 0 took slot 0, block 3 slot 1 and block 2 slot 2, so slot 3 is still free.
    EXPECT_EQ(cache.next_slot, 3);
    read_through(cache, 3, a);
    cache.resize(2);
    EXPECT_EQ(cache.get_capacity(), 2);
    EXPECT_EQ(cache.next_slot, 0);
    EXPECT_EQ(cache.page_faults(), 1);
    EXPECT_EQ(a.on_disk(2), block_of('A', 2, 'y'));
    EXPECT_EQ(a.on_disk(3), block_of('A', 3, 'x'));
    // Blocks 3 and 2 miss and fill slots 0 and 1, then block 3 hits. That adds 2 to the fault
    // already counted, which shows both that resize emptied the slots and that it kept the count.
    for (int blk : {3, 2, 3}) EXPECT_EQ(read_through(cache, blk, a), a.on_disk(blk));
    EXPECT_EQ(cache.page_faults(), 3);
    EXPECT_EQ(cache.find_slot(3, &a), 0);
    cache.resize(0);
    // Block 3 was cached before the resize to 0; with no slots left it counts as a miss again.
    read_through(cache, 3, a);
    EXPECT_EQ(cache.page_faults(), 4);
}

// Adds no set-up. It gives the tests of refused requests a suite name of their own, so a test
// filter can select them apart from CacheTest.
class CacheFailureTest : public ::testing::Test {};

// The illegal-block line belongs on standard output, its line end on the error stream.
void expect_illegal(const std::function<void()>& statement, int b) {
    EXPECT_TRUE(testing_support::throws_error(statement, ErrorKind::bad_argument, "^\n$",
                                              "Requested block " + std::to_string(b) + " is illegal."));
}

TEST_F(CacheFailureTest, IllegalBlockNumbers) {
    TestOwner a(temp_path("a"), 'A', 3);
    TestOwner empty(temp_path("e"), 'E', 0);
    for (int capacity : {0, 2}) {
        SCOPED_TRACE(capacity);
        Cache cache(capacity, kLen);
        std::vector<char> buf(kLen);
        // The file has blocks 0 to 2, so 3 is the first number past the end and -1 the first below
        // it.
        for (int b : {3, -1}) {
            expect_illegal([&] { cache.read_block(buf.data(), b, &a); }, b);
            expect_illegal([&] { cache.write_block(buf.data(), b, &a); }, b);
            expect_illegal([&] { cache.pin_block(b, &a); }, b);
            expect_illegal([&] { cache.unpin_block(b, &a); }, b);
        }
        // In a file without blocks even number 0 is out of range.
        expect_illegal([&] { cache.read_block(buf.data(), 0, &empty); }, 0);
        // The number is checked before the request is counted, with or without slots.
        EXPECT_EQ(cache.page_faults(), 0);
    }
}

TEST_F(CacheFailureTest, NegativeCapacity) {
    EXPECT_TRUE(testing_support::throws_error([] { Cache(-1, kLen); }, ErrorKind::bad_argument,
                                              "^Cache size cannot be negative\n$"));
    Cache cache(2, kLen);
    EXPECT_TRUE(testing_support::throws_error([&] { cache.resize(-1); }, ErrorKind::bad_argument,
                                              "^Cache size cannot be negative\n$"));
}

TEST_F(CacheFailureTest, BlockLengthOfTheFileMustMatch) {
    TestOwner wide(temp_path("w"), 'W', 2, 2 * kLen);
    for (int capacity : {0, 2}) {
        SCOPED_TRACE(capacity);
        Cache cache(capacity, kLen);
        // Sized for the file's 64-byte blocks rather than the cache's 32.
        std::vector<char> buf(2 * kLen);
        const std::string message = "^Cache: block length 64 of .*quillon_cache_[0-9]+_BlockLengthOfTheFileMustMatch_w "
                                    "differs from the cache's block length 32\n$";
        EXPECT_TRUE(testing_support::throws_error([&] { cache.read_block(buf.data(), 0, &wide); },
                                                  ErrorKind::bad_argument, message));
        EXPECT_TRUE(testing_support::throws_error([&] { cache.write_block(buf.data(), 1, &wide); },
                                                  ErrorKind::bad_argument, message));
    }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// A write of the bytes a block already holds moves the slots exactly as write_block
// does (the same hits and misses afterwards, capacity 0 and 2), yet leaves no dirty slot:
// what the file holds later is never overwritten by a flush or an eviction.
TEST(CacheTest, UnchangedWriteMovesTheSlotsAsAWriteAndWritesNothing) {
    // Even steps write, odd steps read. With two slots the reads miss at steps 1, 5 and 7 and hit
    // at step 3, making 3 faults; with none the four reads make 4.
    const int sequence[] = {0, 1, 2, 1, 3, 0, 2, 3, 1};
    for (int capacity : {0, 2}) {
        // Each cache gets a file of its own, so write-backs from writes can't alter what unchanged
        // reads.
        TestOwner a(temp_path("a" + std::to_string(capacity)), 'A', 4);
        TestOwner b(temp_path("b" + std::to_string(capacity)), 'B', 4);
        Cache writes(capacity, kLen), unchanged(capacity, kLen);
        for (int i = 0; i < 9; i++) {
            const int block = sequence[i];
            if (i % 2 == 0) {
                write_through(writes, block, a, 'v');
                // The caller must pass exactly what the block already holds. That is so here
                // because B's blocks keep version 'v' until the loop ends.
                unchanged.write_unchanged_block(block_of('B', block).data(), block, &b);
            } else {
                read_through(writes, block, a);
                read_through(unchanged, block, b);
            }
            EXPECT_EQ(writes.page_faults(), unchanged.page_faults()) << "capacity " << capacity << ", step " << i;
        }
        // The slots still hold version 'v' while the file now says 'w', so a slot wrongly marked
        // as modified would show when flush writes it back.
        for (int block = 0; block < 4; block++) b.put_on_disk(block, 'w');
        unchanged.flush();
        for (int block = 0; block < 4; block++) EXPECT_EQ(b.on_disk(block), block_of('B', block, 'w')) << block;
    }
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// A read-only file's blocks come from its map, hit or miss, and are counted exactly as
// the same reads of the file opened for update, whose blocks are copied into slots.
TEST(CacheTest, MappedFileIsCountedWithoutCopiesIntoSlots) {
    const std::string path = temp_path("mapped");
    const int sequence[] = {0, 1, 0, 2, 3, 1, 4, 0, 4};
    const int capacities[] = {0, 1, 3, 10};
    // For each capacity, the fault count after each read, so that a difference is caught at the
    // read where it starts and not just in the total.
    std::vector<std::vector<int>> copied_faults;
    {
        TestOwner update(path, 'M', 5);
        update.path.clear();  // keep the file
        char buffer[kLen];
        for (int capacity : capacities) {
            Cache copied(capacity, kLen);
            copied_faults.emplace_back();
            // With ten slots the five blocks fit and the counts run 1, 2, 2, 3, 4, 4, 5, 5, 5.
            // With no slot or one, all nine reads miss, since no block is read twice in a row.
            for (int b : sequence) {
                copied.read_block(buffer, b, &update);
                copied_faults.back().push_back(copied.page_faults());
            }
        }
    }
    struct ReadOnlyOwner final : CacheOwner {
        explicit ReadOnlyOwner(const std::string& p) : file(p.c_str(), kLen, read_only()) {}
        static FileOptions read_only() {
            FileOptions o;
            o.read_only = true;
            return o;
        }
        BlockFile& owner_file() override { return file; }
        BlockFile file;
    } mapped(path);
    if (!mapped.file.is_mapped()) GTEST_SKIP() << "the system did not map the file";
    for (size_t c = 0; c < copied_faults.size(); c++) {
        Cache on_map(capacities[c], kLen);
        std::vector<int> faults;
        char fallback[kLen];
        for (int b : sequence) {
            const char* view = on_map.read_block_view(fallback, b, &mapped);
            // Compares addresses, not bytes: a copy in a slot or in fallback would hold the same
            // bytes and still fail here.
            EXPECT_EQ(view, mapped.file.read_block_view(fallback, b)) << "block " << b << " not from the map";
            EXPECT_EQ(std::vector<char>(view, view + kLen), block_of('M', b));
            faults.push_back(on_map.page_faults());
        }
        EXPECT_EQ(faults, copied_faults[c]) << "capacity " << capacities[c];
    }
    std::remove(path.c_str());
}

// A read-only owner over a file of `count` blocks of `length` bytes, made first.
struct MappedTestOwner final : CacheOwner {
    // make runs while path is initialized, before file, so the blocks are written and the updating
    // file closed by the time the read-only one opens.
    MappedTestOwner(const std::string& p, char tag, int count, int length = kLen)
        : path(make(p, tag, count, length)), file(path.c_str(), length, read_only()) {}
    ~MappedTestOwner() { std::remove(path.c_str()); }
    static std::string make(const std::string& p, char tag, int count, int length) {
        TestOwner maker(p, tag, count, length);
        maker.path.clear();  // keep the file
        return p;
    }
    static FileOptions read_only() {
        FileOptions o;
        o.read_only = true;
        return o;
    }
    BlockFile& owner_file() override { return file; }
    // Has to precede file, whose initializer relies on make having run for path.
    std::string path;
    BlockFile file;
};

// Once a mapped owner's reads take the short path, a number outside the file is still
// refused as before and counts nothing, and a file of another block length is refused
// at every read, not only the first.
TEST_F(CacheFailureTest, MappedOwnersAreCheckedOnEveryRead) {
    MappedTestOwner mapped(temp_path("m"), 'M', 3);
    MappedTestOwner wide(temp_path("w"), 'W', 2, 2 * kLen);
    if (!mapped.file.is_mapped() || !wide.file.is_mapped()) GTEST_SKIP() << "the system did not map the files";
    const std::string wide_message = "^Cache: block length 64 of .*_MappedOwnersAreCheckedOnEveryRead_w "
                                     "differs from the cache's block length 32\n$";
    for (int capacity : {0, 2}) {
        SCOPED_TRACE(capacity);
        Cache cache(capacity, kLen);
        char fallback[2 * kLen];
        EXPECT_EQ(cache.read_block_view(fallback, 2, &mapped), mapped.file.mapped_block_address(2));
        // Block 1 << 30 times 32 bytes is offset 2 to the 35th, which doesn't fit in 32 bits, so
        // the check can't rest on a wrapped offset.
        for (int b : {3, -1, 1 << 30}) {
            expect_illegal([&] { cache.read_block_view(fallback, b, &mapped); }, b);
            expect_illegal([&] { cache.read_block(fallback, b, &mapped); }, b);
        }
        for (int round = 0; round < 2; round++) {
            EXPECT_TRUE(testing_support::throws_error([&] { cache.read_block_view(fallback, 0, &wide); },
                                                      ErrorKind::bad_argument, wide_message));
        }
        EXPECT_EQ(cache.page_faults(), 1);
        EXPECT_EQ(cache.read_block_view(fallback, 2, &mapped), mapped.file.mapped_block_address(2));
        // With two slots the second read of block 2 is a hit even though its bytes come from the
        // map. Without slots it is one more miss.
        EXPECT_EQ(cache.page_faults(), capacity == 0 ? 2 : 1);
    }
}

// A write the cache takes for a read-only file stays in its slot: reads of that block
// see it (a write made before the owner's first read too), every other block comes from
// the map, and the write-back when the slot is taken over fails with the file's refusal.
TEST_F(CacheFailureTest, RefusedWriteOfAMappedFileIsReadFromItsSlotUntilItsWriteBackFails) {
    MappedTestOwner mapped(temp_path("m"), 'M', 4);
    if (!mapped.file.is_mapped()) GTEST_SKIP() << "the system did not map the file";
    Cache cache(2, kLen);
    char fallback[kLen];
    // The write succeeds although the file is read-only, because it goes no further than slot 0.
    // The refusal comes at the write-back.
    ASSERT_TRUE(cache.write_block(block_of('M', 1, 'w').data(), 1, &mapped));
    EXPECT_EQ(cache.read_block_view(fallback, 0, &mapped), mapped.file.mapped_block_address(0));
    const char* written = cache.read_block_view(fallback, 1, &mapped);
    EXPECT_NE(written, mapped.file.mapped_block_address(1));
    EXPECT_EQ(std::vector<char>(written, written + kLen), block_of('M', 1, 'w'));
    std::vector<char> copy(kLen);
    cache.read_block(copy.data(), 1, &mapped);
    EXPECT_EQ(copy, block_of('M', 1, 'w'));
    // A hit on slot 1 that makes slot 0, with the modified block 1, the older of the two. Without
    // it block 0 would be the next victim and nothing would need writing back.
    EXPECT_EQ(cache.read_block_view(fallback, 0, &mapped), mapped.file.mapped_block_address(0));
    EXPECT_EQ(cache.page_faults(), 1) << "block 1 was in its slot, block 0 in the one its miss took";
    // Block 1's slot is now the oldest: block 2's miss takes it over and writes it back.
    EXPECT_TRUE(testing_support::throws_error([&] { cache.read_block_view(fallback, 2, &mapped); },
                                              ErrorKind::bad_argument,
                                              "^BlockFile: .*_m: opened read-only, cannot write \\(block 1\\)\n$"));
    // The miss on block 2 is counted although the read failed.
    EXPECT_EQ(cache.page_faults(), 2);
    EXPECT_EQ(cache.find_slot(1, &mapped), 0) << "the failed takeover left the first slot as it was";
    // Drops the owner's slots without writing them back, so the block that can't be written no
    // longer hides the one in the map. The next read of block 1 is therefore a miss, the third.
    cache.discard_owner(&mapped);
    EXPECT_EQ(cache.read_block_view(fallback, 1, &mapped), mapped.file.mapped_block_address(1));
    EXPECT_EQ(cache.page_faults(), 3);
}

}  // namespace
}  // namespace quillon
