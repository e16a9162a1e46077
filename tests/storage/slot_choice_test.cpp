// The caches' choices against a model that applies the replacement rules literally:
// every slot carries an age that each lookup raises, and every free-slot search and
// victim choice scans the slots. Random access sequences over several owners and
// capacities, with flushes, resizes, pins, dropped blocks, owners dropped or written back
// mixed in, must give the same faults, the same next_slot, the same slots and the same
// bytes on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/block_file.h"
#include "storage/cache.h"
#include "storage/cached_block_file.h"

namespace quillon {
namespace {

// Every file and cache slot here uses this block length. It must be at least 3, because
// block_bytes() fills bytes 0 to 2 and the checks compare byte 2.
constexpr int kLen = 16;

// The process id and test name keep test processes running at the same time off each other's
// files; the tag separates the files within one test. Each case of a test gets the same path
// again, so the old file has to be gone before the next case opens it.
std::string temp_path(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "quillon_slots_" + std::to_string(getpid()) + "_" + info->name() + "_" + tag;
}

// Block contents: byte 0 the owner, byte 1 the block, byte 2 a version.
std::vector<char> block_bytes(int owner, int b, int version) {
    // The values must fit a char that may be signed, since the tests compare data[2] with an int.
    // That is why the tests keep versions at 120 or below.
    std::vector<char> data(kLen, 0);
    data[0] = static_cast<char>(owner);
    data[1] = static_cast<char>(b);
    data[2] = static_cast<char>(version);
    return data;
}

// The rules, one scan at a time. Owners are small numbers; "disk" is what each
// owner's file must hold.
struct ScanningModel {
    // A default Slot is a free one, so assigning Slot() empties a slot and forgets its age, pin
    // and dirty mark without writing anything to disk.
    struct Slot {
        bool used = false;
        bool pinned = false;
        bool dirty = false;
        int age = 0;
        int block = 0;
        int owner = 0;
        int version = 0;
    };
    std::vector<Slot> slots;
    // Where the next search for a free slot starts. The caches expose the same number, so a wrong
    // choice shows up at the step that made it.
    int next_slot = 0;
    int page_faults = 0;
    std::vector<std::vector<int>> disk;  // [owner][block] version

    // Every block starts at version 0 on the model's disk, matching the version 0 blocks the tests
    // append to the real files.
    ScanningModel(int capacity, int owners, int blocks) : slots(capacity), disk(owners, std::vector<int>(blocks, 0)) {}

    // Returns the slot holding this owner's block, or -1. The scan goes on after a hit because the
    // slots behind it must age too. With ages 0 and 3, a hit on the second slot leaves 1 and 0; a
    // miss leaves 1 and 4. Pinning goes through here as well, so it also changes ages.
    int lookup(int b, int owner) {
        int found = -1;
        for (int i = 0; i < static_cast<int>(slots.size()); i++) {
            Slot& s = slots[i];
            if (!s.used) continue;
            if (found < 0 && s.block == b && s.owner == owner) {
                s.age = 0;
                found = i;
            } else {
                s.age++;
            }
        }
        return found;
    }
    // Picks the slot for a block that missed, or -1 at capacity 0. With three free slots, misses
    // take 0, 1 and 2 and next_slot wraps to 0. If slot 0 is then hit, the next miss finds ages 1,
    // 3 and 2, evicts slot 1 and leaves next_slot at 2.
    int choose() {
        const int n = static_cast<int>(slots.size());
        if (n == 0) return -1;
        if (!slots[next_slot].used) {
            int s = next_slot;
            next_slot = (next_slot + 1) % n;
            return s;
        }
        // A free slot found away from next_slot leaves next_slot where it was. With four slots,
        // next_slot 1 and only slot 0 free, the scan tries 2, 3, 0 and returns 0, and next_slot
        // stays 1. At capacity 1 the loop body does not run.
        for (int i = (next_slot + 1) % n; i != next_slot; i = (i + 1) % n) {
            if (!slots[i].used) return i;
        }
        // Every slot is in use here. Their ages all differ, since a lookup raises every used slot
        // but the one it hits and a newly filled slot starts at 0, so there is no tie to break.
        // Pins play no part in the choice.
        int victim = 0;
        for (int i = 1; i < n; i++) {
            if (slots[i].age > slots[victim].age) victim = i;
        }
        // Must come before the slot is cleared, or the victim's latest version would be lost.
        write_back(victim);
        slots[victim] = Slot();
        next_slot = (victim + 1) % n;
        return victim;
    }
    // Free and clean slots are left alone, so callers may pass any index. The slot keeps its block
    // and its age.
    void write_back(int i) {
        if (slots[i].used && slots[i].dirty) disk[slots[i].owner][slots[i].block] = slots[i].version;
        slots[i].dirty = false;
    }
    void occupy(int s, int b, int owner, int version, bool dirty) {
        slots[s] = Slot();
        slots[s].used = true;
        slots[s].block = b;
        slots[s].owner = owner;
        slots[s].version = version;
        slots[s].dirty = dirty;
    }
    // What a read returns.
    int read(int b, int owner) {
        // The lookup ages the slots before choose() compares them, so the order of these calls
        // decides the victim. A miss counts as a fault even at capacity 0, where the version comes
        // straight from disk and nothing is kept.
        int s = lookup(b, owner);
        if (s >= 0) return slots[s].version;
        page_faults++;
        s = choose();
        int version = disk[owner][b];
        if (s >= 0) occupy(s, b, owner, version, false);
        return version;
    }
    void write(int b, int owner, int version) {
        int s = lookup(b, owner);
        // A write miss takes a slot but is not counted in page_faults, as the whole block is
        // replaced and nothing has to be read. At capacity 0 the version goes directly to disk.
        if (s < 0) {
            s = choose();
            if (s < 0) {
                disk[owner][b] = version;
                return;
            }
            occupy(s, b, owner, version, true);
        }
        slots[s].version = version;
        slots[s].dirty = true;
    }
    // Leaves the slots occupied. That matches flush() of CachedBlockFile; for flush() of Cache the
    // tests empty the model's slots themselves.
    void flush_all() {
        for (int i = 0; i < static_cast<int>(slots.size()); i++) write_back(i);
    }
    // Ignores the owner and, unlike lookup(), ages nothing, so a check may call it freely. With a
    // single owner it gives the slot that cached_slot() must report.
    int first_with_block(int b) const {
        for (int i = 0; i < static_cast<int>(slots.size()); i++) {
            if (slots[i].used && slots[i].block == b) return i;
        }
        return -1;
    }
};

// A writable file of version 0 blocks. The comma expression removes any leftover file before the
// path is stored, and path is declared before file, so this happens before the file is opened.
// Swapping the two members would break that.
struct Owner final : CacheOwner {
    Owner(const std::string& file_path, int tag, int blocks)
        : path((std::remove(file_path.c_str()), file_path)), file(path.c_str(), kLen) {
        for (int b = 0; b < blocks; b++) file.append_block(block_bytes(tag, b, 0).data());
    }
    ~Owner() { std::remove(path.c_str()); }
    BlockFile& owner_file() override { return file; }
    // Reads the file itself, not through the cache, so a check neither ages a slot nor counts as a
    // fault, and a dirty block still shows its old version.
    int on_disk(int b) {
        std::vector<char> data(kLen);
        file.read_block(data.data(), b);
        return data[2];
    }
    std::string path;
    BlockFile file;
};

// An owner whose file is open read-only, so mapped; the file goes with it.
struct MappedOwner final : CacheOwner {
    explicit MappedOwner(const std::string& file_path) : path(file_path), file(path.c_str(), kLen, read_only()) {}
    ~MappedOwner() { std::remove(path.c_str()); }
    // Static because it supplies a constructor argument while the members are still being
    // initialized.
    static FileOptions read_only() {
        FileOptions o;
        o.read_only = true;
        return o;
    }
    BlockFile& owner_file() override { return file; }
    std::string path;
    BlockFile file;
};

struct Case {
    int capacity;
    int blocks;
    unsigned seed;
};
// Capacity 0 covers running without slots, and capacity 1 an eviction on nearly every change of
// block. In {16, 12, 7} one owner's blocks all fit, while three owners' 36 blocks do not. Fixed
// seeds make a failing step repeatable.
const Case kCases[] = {{0, 4, 1}, {1, 4, 2}, {2, 5, 3}, {3, 9, 4}, {7, 20, 5}, {16, 40, 6}, {16, 12, 7}, {64, 90, 8}};

TEST(SlotChoiceTest, SharedCacheOverThreeOwnersMakesTheModelsChoices) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", seed " + std::to_string(c.seed));
        std::vector<std::unique_ptr<Owner>> owners;
        for (int o = 0; o < 3; o++) owners.emplace_back(new Owner(temp_path(std::to_string(o)), o, c.blocks));
        Cache cache(c.capacity, kLen);
        ScanningModel model(c.capacity, 3, c.blocks);
        std::mt19937 rng(c.seed);
        int version = 0;
        for (int step = 0; step < 3000; step++) {
            // Owner, block and operation are drawn before either side acts, so cache and model get
            // the same request. Changing the number or order of draws changes every later step.
            const int o = static_cast<int>(rng() % 3);
            const int b = static_cast<int>(rng() % c.blocks);
            const unsigned op = rng() % 100;
            if (op < 60) {
                std::vector<char> data(kLen);
                cache.read_block(data.data(), b, owners[o].get());
                ASSERT_EQ(data[2], model.read(b, o)) << "step " << step;
            } else if (op < 90) {
                // Runs from 1 to 120 and then back to 1, so a written block differs from a fresh
                // one at version 0 and still fits the char.
                version = version % 120 + 1;
                cache.write_block(block_bytes(o, b, version).data(), b, owners[o].get());
                model.write(b, o, version);
            } else if (op < 95) {
                // Pinning succeeds only for a block already in a slot; a miss loads nothing and
                // adds no fault, but still ages the slots.
                const int s = model.lookup(b, o);
                ASSERT_EQ(cache.pin_block(b, owners[o].get()), s >= 0) << "step " << step;
                if (s >= 0) model.slots[s].pinned = true;
            } else if (op < 98) {
                cache.unpin_block(b, owners[o].get());
                const int s = model.first_with_block(b);
                if (s >= 0) model.slots[s].pinned = false;
            } else if (op < 99) {
                cache.flush();
                // The shared cache's flush writes dirty blocks and then empties every slot, while
                // next_slot keeps its value.
                model.flush_all();
                for (auto& s : model.slots) s = ScanningModel::Slot();
            } else if (rng() % 2 == 0) {
                // Discarding loses the owner's unwritten changes: the model frees the slots
                // without write_back(), so the disk check below expects the older versions.
                cache.discard_owner(owners[o].get());
                for (auto& s : model.slots) {
                    if (s.used && s.owner == o) s = ScanningModel::Slot();
                }
            } else {
                // Writing back keeps the blocks cached, now clean. Free slots carry owner 0 by
                // default, but write_back() skips them.
                cache.write_back(owners[o].get());
                for (int i = 0; i < static_cast<int>(model.slots.size()); i++) {
                    if (model.slots[i].owner == o) model.write_back(i);
                }
            }
            ASSERT_EQ(cache.page_faults(), model.page_faults) << "step " << step;
            ASSERT_EQ(cache.next_slot, model.next_slot) << "step " << step;
            // Comparing every block after each step also catches a write-back that comes too early
            // or too late, not just wrong final contents.
            for (int k = 0; k < 3; k++) {
                for (int blk = 0; blk < c.blocks; blk++)
                    ASSERT_EQ(owners[k]->on_disk(blk), model.disk[k][blk]) << "step " << step;
            }
        }
        cache.flush();
    }
}

// A read-only file's blocks come from its map, and its slots only count: with two such
// owners beside a writable one, through views and copies, pins and drops, every fault,
// next_slot and byte on disk is still the model's.
TEST(SlotChoiceTest, MappedOwnersCountAsTheModelSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", seed " + std::to_string(c.seed));
        Owner writable(temp_path("w"), 0, c.blocks);
        // Owners 1 and 2 read-only: their files are written first, then mapped.
        std::vector<std::unique_ptr<MappedOwner>> readers;
        // Each file is built by a temporary Owner, which gives up its path so that its destructor
        // leaves the file in place for the MappedOwner.
        for (int o = 1; o < 3; o++) {
            const std::string path = temp_path("r" + std::to_string(o));
            { Owner maker(path, o, c.blocks); maker.file.commit(); maker.path.clear(); }
            readers.emplace_back(new MappedOwner(path));
            ASSERT_TRUE(readers.back()->file.is_mapped());
        }
        auto owner_of = [&](int o) -> CacheOwner* {
            return o == 0 ? static_cast<CacheOwner*>(&writable) : readers[o - 1].get();
        };
        Cache cache(c.capacity, kLen);
        ScanningModel model(c.capacity, 3, c.blocks);
        std::mt19937 rng(c.seed);
        int version = 0;
        for (int step = 0; step < 3000; step++) {
            const int o = static_cast<int>(rng() % 3);
            const int b = static_cast<int>(rng() % c.blocks);
            const unsigned op = rng() % 100;
            if (op < 45) {
                std::vector<char> fallback(kLen);
                // The view may point somewhere other than fallback, so only the returned pointer
                // is read, and before the next cache call. To the model it is an ordinary read,
                // with the same aging and faults.
                const char* view = cache.read_block_view(fallback.data(), b, owner_of(o));
                ASSERT_EQ(view[2], model.read(b, o)) << "step " << step;
            } else if (op < 70) {
                std::vector<char> data(kLen);
                cache.read_block(data.data(), b, owner_of(o));
                ASSERT_EQ(data[2], model.read(b, o)) << "step " << step;
            } else if (op < 90) {
                // Only owner 0 is written, whatever owner was drawn, because the other two files
                // are open read-only.
                version = version % 120 + 1;
                cache.write_block(block_bytes(0, b, version).data(), b, owner_of(0));
                model.write(b, 0, version);
            } else if (op < 95) {
                const int s = model.lookup(b, o);
                ASSERT_EQ(cache.pin_block(b, owner_of(o)), s >= 0) << "step " << step;
                if (s >= 0) model.slots[s].pinned = true;
            } else if (op < 98) {
                cache.unpin_block(b, owner_of(o));
                const int s = model.first_with_block(b);
                if (s >= 0) model.slots[s].pinned = false;
            } else if (op < 99) {
                cache.flush();
                model.flush_all();
                for (auto& slot : model.slots) slot = ScanningModel::Slot();
            } else {
                cache.discard_owner(owner_of(o));
                for (auto& slot : model.slots) {
                    if (slot.used && slot.owner == o) slot = ScanningModel::Slot();
                }
            }
            ASSERT_EQ(cache.page_faults(), model.page_faults) << "step " << step;
            ASSERT_EQ(cache.next_slot, model.next_slot) << "step " << step;
        }
        // This test compares the disk once per case, so both sides first write out what is still
        // dirty.
        cache.flush();
        model.flush_all();
        for (int blk = 0; blk < c.blocks; blk++) ASSERT_EQ(writable.on_disk(blk), model.disk[0][blk]);
    }
}

TEST(SlotChoiceTest, PrivateCacheMakesTheModelsChoicesThroughResizesAndDroppedBlocks) {
    for (const Case& c : kCases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", seed " + std::to_string(c.seed));
        const std::string path = temp_path("file");
        std::remove(path.c_str());
        {
            CachedBlockFile f(path.c_str(), kLen, c.capacity);
            for (int b = 0; b < c.blocks; b++) f.append_block(block_bytes(0, b, 0).data());
            ScanningModel model(c.capacity, 1, c.blocks);
            // Blocks now in the file, at most c.blocks. It must stay above 0, since the next step
            // takes a remainder by it.
            int count = c.blocks;
            std::mt19937 rng(c.seed);
            int version = 0;
            for (int step = 0; step < 3000; step++) {
                const int b = static_cast<int>(rng() % count);
                const unsigned op = rng() % 100;
                if (op < 55) {
                    std::vector<char> data(kLen);
                    f.read_block(data.data(), b);
                    ASSERT_EQ(data[2], model.read(b, 0)) << "step " << step;
                } else if (op < 85) {
                    version = version % 120 + 1;
                    f.write_block(block_bytes(0, b, version).data(), b);
                    model.write(b, 0, version);
                } else if (op < 90) {
                    ASSERT_EQ(f.pin_block(b), model.lookup(b, 0) >= 0) << "step " << step;
                } else if (op < 93) {
                    // Here the slots stay filled after the flush, so later reads of those blocks
                    // must still be hits.
                    f.flush();
                    model.flush_all();
                } else if (op < 95) {
                    const int k = 1 + static_cast<int>(rng() % 3);
                    // Keeps at least one block. From 9 blocks, k = 2 leaves 7 and frees the slots
                    // of blocks 7 and 8 without writing them; a slot left behind would answer for
                    // a block appended later under the same number.
                    if (k < count) {
                        ASSERT_TRUE(f.delete_last_blocks(k));
                        count -= k;
                        for (auto& s : model.slots) {
                            if (s.used && s.block >= count) s = ScanningModel::Slot();
                        }
                    }
                } else if (op < 98) {
                    if (count < c.blocks) {
                        // The model may still hold the version of a deleted block with this
                        // number. The append goes to the file without taking a slot.
                        model.disk[0][count] = 0;
                        f.append_block(block_bytes(0, count, 0).data());
                        count++;
                    }
                } else {
                    // From 0 to 8 slots, so the case's own capacity lasts only until the first
                    // resize. Resizing writes dirty blocks, empties all slots and restarts
                    // next_slot at 0, but the fault count carries on.
                    const int capacity = static_cast<int>(rng() % 9);
                    f.resize(capacity);
                    model.flush_all();
                    model.slots.assign(capacity, ScanningModel::Slot());
                    model.next_slot = 0;
                }
                ASSERT_EQ(f.page_faults, model.page_faults) << "step " << step;
                ASSERT_EQ(f.next_slot, model.next_slot) << "step " << step;
                for (int blk = 0; blk < count; blk++) {
                    ASSERT_EQ(f.cached_slot(blk), model.first_with_block(blk)) << "step " << step << " block " << blk;
                    std::vector<char> data(kLen);
                    // Read as a BlockFile, the block must match the model's disk rather than its
                    // slot, so a dirty block still shows its old version.
                    static_cast<BlockFile&>(f).read_block(data.data(), blk);
                    ASSERT_EQ(data[2], model.disk[0][blk]) << "step " << step << " block " << blk;
                }
            }
        }
        std::remove(path.c_str());
    }
}

// Slots take memory when first used: 10 million slots of 64 KiB would need 640 GB.
TEST(SlotChoiceTest, HugeCacheCostsOnlyTheSlotsUsed) {
    const std::string path = temp_path("huge");
    std::remove(path.c_str());
    {
        const int length = 1 << 16;
        CachedBlockFile f(path.c_str(), length, 10000000);
        std::vector<char> block(length, 'h'), back(length);
        for (int b = 0; b < 3; b++) f.append_block(block.data());
        // Blocks 2, 0 and 1 miss and fill slots 0, 1 and 2; the second read of 2 is a hit. That
        // gives 3 faults and next_slot 3.
        for (int b : {2, 0, 1, 2}) f.read_block(back.data(), b);
        EXPECT_EQ(f.page_faults, 3);
        EXPECT_EQ(f.next_slot, 3);
        EXPECT_EQ(back, block);
        Cache shared(10000000, length);
        EXPECT_EQ(shared.get_capacity(), 10000000);
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace quillon
