#include "containers/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "support/expect_error.h"

namespace quillon {
namespace {

constexpr int kDim = 2;

// An entry whose MBR floats are derived from its child, so the payload can be
// checked after a round trip through memory and the overflow list.
HeapEntry make_entry(float key, int level, int child) {
    HeapEntry e;
    e.init(kDim);
    e.key = key;
    e.level = level;
    e.child = child;
    for (int j = 0; j < 2 * kDim; ++j) e.mbr[j] = static_cast<float>(child * 10 + j);
    return e;
}

HeapEntry receiver() {
    HeapEntry e;
    e.init(kDim);
    return e;
}

void expect_payload(const HeapEntry& e, int child) {
    EXPECT_EQ(e.child, child);
    for (int j = 0; j < 2 * kDim; ++j) EXPECT_EQ(e.mbr[j], static_cast<float>(child * 10 + j));
}

// Children in the order pop_best_first hands them out until it reports empty.
std::vector<int> drain_bf(Heap& heap) {
    std::vector<int> children;
    HeapEntry out = receiver();
    while (heap.pop_best_first(out)) {
        expect_payload(out, out.child);
        children.push_back(out.child);
    }
    return children;
}

TEST(HeapEntryTest, AssignmentCopiesMbrOnlyIntoStorage) {
    const HeapEntry src = make_entry(2.5f, 3, 7);
    HeapEntry bare;
    bare = src;
    EXPECT_EQ(bare.key, 2.5f);
    EXPECT_EQ(bare.level, 3);
    EXPECT_EQ(bare.child, 7);
    EXPECT_EQ(bare.mbr, nullptr);

    HeapEntry with = receiver();
    float* storage = with.mbr;
    with = src;
    EXPECT_EQ(with.mbr, storage);  // keeps its own storage
    expect_payload(with, 7);
}

TEST(HeapEntryTest, CopyConstructionIsDeepAndMoveTransfers) {
    HeapEntry src = make_entry(1.0f, 0, 4);
    HeapEntry copy(src);
    ASSERT_NE(copy.mbr, nullptr);
    EXPECT_NE(copy.mbr, src.mbr);
    expect_payload(copy, 4);
    src.mbr[0] = -1.0f;
    EXPECT_EQ(copy.mbr[0], 40.0f);

    float* storage = copy.mbr;
    HeapEntry moved(std::move(copy));
    EXPECT_EQ(moved.mbr, storage);
    EXPECT_EQ(copy.mbr, nullptr);  // NOLINT: moved-from state is defined here

    std::vector<HeapEntry> many(3, src);  // copies must not share storage
    many.push_back(src);
    EXPECT_EQ(many[3].mbr[0], -1.0f);
}

TEST(BestFirstHeapTest, EqualKeysLeaveInInsertionOrderInMemoryAndOverflow) {
    Heap heap;
    heap.start_best_first(kDim, 10, 1e20f, 30);
    for (int c = 1; c <= 3; ++c) heap.push_best_first(make_entry(1.0f, 1, c));
    EXPECT_EQ(drain_bf(heap), (std::vector<int>{1, 2, 3}));

    // A threshold below the keys sends everything to the overflow list first.
    heap.start_best_first(kDim, 10, 3.0f, 30);
    for (int c = 1; c <= 3; ++c) heap.push_best_first(make_entry(5.0f, 1, c));
    EXPECT_EQ(heap.count(), 0);
    EXPECT_EQ(heap.disk->count(), 3);
    EXPECT_EQ(drain_bf(heap), (std::vector<int>{1, 2, 3}));
}

TEST(BestFirstHeapTest, TieBetweenMemoryAndOverflowGoesToMemory) {
    Heap heap;
    heap.start_best_first(kDim, 2, 1e20f, 30);
    heap.push_best_first(make_entry(1.0f, 1, 1));
    heap.push_best_first(make_entry(2.0f, 1, 2));
    heap.push_best_first(make_entry(5.0f, 1, 51));  // spilled
    EXPECT_EQ(heap.disk->count(), 1);
    HeapEntry out = receiver();
    ASSERT_TRUE(heap.pop_best_first(out));
    EXPECT_EQ(out.child, 1);
    heap.push_best_first(make_entry(5.0f, 1, 52));  // list's first key is not strictly smaller
    EXPECT_EQ(heap.count(), 2);
    EXPECT_EQ(drain_bf(heap), (std::vector<int>{2, 52, 51}));
}

TEST(BestFirstHeapTest, SpillChargesReachFive) {
    Heap heap;
    heap.start_best_first(kDim, 2, 1e20f, 30);
    heap.push_best_first(make_entry(1.0f, 1, 1));
    heap.push_best_first(make_entry(2.0f, 1, 2));
    EXPECT_EQ(heap.disk->io, 0);
    heap.push_best_first(make_entry(3.0f, 1, 3));  // into memory, then the largest spills
    EXPECT_EQ(heap.count(), 2);
    EXPECT_EQ(heap.disk->io, 2);
    heap.push_best_first(make_entry(4.0f, 1, 4));  // first page read, then appended
    EXPECT_EQ(heap.count(), 2);
    EXPECT_EQ(heap.disk->io, 5);
    EXPECT_EQ(drain_bf(heap), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(heap.disk->io, 6);  // one refill of two entries
}

TEST(BestFirstHeapTest, ThresholdRaisedOncePerEmptyRemove) {
    Heap heap;
    heap.start_best_first(kDim, 4, 10.0f, 30);
    heap.push_best_first(make_entry(35.0f, 1, 9));  // above the threshold: bypasses memory
    EXPECT_EQ(heap.count(), 0);
    HeapEntry out = receiver();
    EXPECT_FALSE(heap.pop_best_first(out));
    EXPECT_EQ(heap.threshold, 20.0f);
    EXPECT_EQ(heap.disk->count(), 1);
    EXPECT_FALSE(heap.pop_best_first(out));
    EXPECT_EQ(heap.threshold, 30.0f);
    ASSERT_TRUE(heap.pop_best_first(out));
    EXPECT_EQ(heap.threshold, 40.0f);
    EXPECT_EQ(out.key, 35.0f);
    expect_payload(out, 9);
    EXPECT_EQ(heap.disk->count(), 0);
}

// Refill::to_first_key takes the raises that repeated calls would make at once, so a
// removal fails only when nothing is left.
TEST(BestFirstHeapTest, RefillToTheFirstKeyRaisesByWholeStepsAtOnce) {
    struct Case {
        const char* name;
        float threshold;                // also the step
        std::vector<float> keys;        // all above the threshold: straight to the overflow list
        float threshold_after_first;    // after the first removal
        std::vector<int> order;         // children (= key indices) as they come out
    } cases[] = {
        {"three steps of 10", 10.0f, {35.0f}, 40.0f, {0}},
        {"the refill takes every key within the raised threshold", 10.0f, {35.0f, 38.0f, 41.0f}, 40.0f, {0, 1, 2}},
        {"ten billion steps of 1e20", 1e20f, {1e30f, 3e30f}, 1e30f, {0, 1}},
        {"keys near the float maximum", 1e20f, {3e38f, 3.4e38f}, 3e38f, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heap heap;
        heap.start_best_first(kDim, 1, c.threshold, 30);
        for (size_t i = 0; i < c.keys.size(); ++i) heap.push_best_first(make_entry(c.keys[i], 1, static_cast<int>(i)));
        ASSERT_EQ(heap.count(), 0);
        HeapEntry out = receiver();
        std::vector<int> order;
        while (heap.pop_best_first(out, Refill::to_first_key)) {
            if (order.empty()) {
                EXPECT_GE(heap.threshold, c.keys[0]);
                EXPECT_NEAR(heap.threshold, c.threshold_after_first, 1e-6 * c.threshold_after_first);
            }
            expect_payload(out, out.child);
            EXPECT_EQ(out.key, c.keys[out.child]);
            order.push_back(out.child);
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(heap.disk->count(), 0);
    }
}

// Adding the step may no longer change the threshold (1e20 on 1e30) or the step may be
// 0; each raise still moves the threshold up, so repeated removals cannot stall.
TEST(BestFirstHeapTest, EveryRaiseMovesTheThresholdUp) {
    Heap heap;
    heap.start_best_first(kDim, 1, 1e20f, 30);
    heap.push_best_first(make_entry(1e30f, 1, 1));
    heap.push_best_first(make_entry(2e30f, 1, 2));
    HeapEntry out = receiver();
    ASSERT_TRUE(heap.pop_best_first(out, Refill::to_first_key));
    EXPECT_EQ(out.child, 1);
    ASSERT_EQ(heap.threshold + heap.step, heap.threshold) << "the step must be absorbed for this test";
    for (int i = 0; i < 3; ++i) {
        const float before = heap.threshold;
        EXPECT_FALSE(heap.pop_best_first(out));
        EXPECT_GT(heap.threshold, before);
    }
    ASSERT_TRUE(heap.pop_best_first(out, Refill::to_first_key));
    EXPECT_EQ(out.child, 2);

    heap.start_best_first(kDim, 1, 0.0f, 30);
    heap.push_best_first(make_entry(5.0f, 1, 3));
    EXPECT_FALSE(heap.pop_best_first(out));
    EXPECT_GT(heap.threshold, 0.0f);
    ASSERT_TRUE(heap.pop_best_first(out, Refill::to_first_key));  // a zero step goes straight to the key
    EXPECT_EQ(heap.threshold, 5.0f);
    EXPECT_EQ(out.child, 3);
}

TEST(BestFirstHeapTest, ReinitEmptiesEverything) {
    Heap heap;
    heap.start_best_first(kDim, 1, 1e20f, 30);
    for (int c = 0; c < 50; ++c) heap.push_best_first(make_entry(static_cast<float>(c), 1, c));
    EXPECT_GT(heap.disk->io, 0);
    heap.start_best_first(kDim, 1, 1e20f, 30);
    EXPECT_EQ(heap.count(), 0);
    EXPECT_EQ(heap.disk->count(), 0);
    EXPECT_EQ(heap.disk->io, 0);
    HeapEntry out = receiver();
    EXPECT_FALSE(heap.pop_best_first(out));
}

// With any capacity and threshold, a successful removal yields the smallest pending
// key; an unsuccessful one leaves only keys above the raised threshold, and with
// Refill::to_first_key nothing at all.
TEST(BestFirstHeapTest, RandomOperationsAlwaysRemoveTheMinimum) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Refill refill = seed > 20 ? Refill::to_first_key : Refill::once;
        SCOPED_TRACE(testing::Message() << "seed " << seed << (seed > 20 ? " to_first_key" : " once"));
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> cap_dist(1, 8), op(0, 2), key_dist(0, 1000);
        const float thresh = seed % 2 ? 1e20f : 100.0f;
        Heap heap;
        heap.start_best_first(kDim, cap_dist(rng), thresh, 1 + static_cast<int>(seed % 5));
        std::vector<std::pair<float, int>> pending;
        HeapEntry out = receiver();
        int next_child = 0;
        for (int step = 0; step < 2000; ++step) {
            if (op(rng) != 0 || pending.empty()) {
                // Unique keys (child breaks ties) keep the expected order unambiguous.
                const float key = static_cast<float>(key_dist(rng)) + next_child * 1e-3f;
                heap.push_best_first(make_entry(key, 1, next_child));
                pending.emplace_back(key, next_child++);
            } else {
                auto best = std::min_element(pending.begin(), pending.end());
                if (heap.pop_best_first(out, refill)) {
                    ASSERT_EQ(out.key, best->first);
                    expect_payload(out, best->second);
                    pending.erase(best);
                } else {
                    ASSERT_EQ(refill, Refill::once) << "a key was left behind";
                    ASSERT_GT(best->first, heap.threshold);
                }
            }
            ASSERT_LE(heap.count(), heap.capacity);
            ASSERT_EQ(heap.count() + heap.disk->count(), static_cast<int>(pending.size()));
        }
    }
}

void expect_same_state(const Heap& a, const Heap& b) {
    ASSERT_EQ(a.count(), b.count());
    for (int i = 0; i < a.count(); ++i) {
        ASSERT_EQ(a.child_at(i), b.child_at(i)) << "slot " << i;
        ASSERT_EQ(a.level_at(i), b.level_at(i)) << "slot " << i;
        ASSERT_TRUE(a.key_at(i) == b.key_at(i) || (std::isnan(a.key_at(i)) && std::isnan(b.key_at(i))));
    }
    ASSERT_EQ(a.disk->count(), b.disk->count());
    ASSERT_EQ(a.disk->io, b.disk->io);
    // A NaN key refilled by Refill::to_first_key leaves the threshold NaN.
    ASSERT_TRUE(a.threshold == b.threshold || (std::isnan(a.threshold) && std::isnan(b.threshold)));
}

// A run filed at once leaves the heap exactly as its entries filed one by one: the
// merge (few keys, so many ties; ample memory) and the fallback (overflow, keys above
// the threshold, NaN keys), with removals in between.
TEST(BestFirstHeapTest, RunInsertionEqualsOneByOne) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> len(0, 12), op(0, 3), key_dist(0, 9), nan_dist(0, 60);
        const int capacity = seed % 3 == 0 ? 6 : 1000;
        const float thresh = seed % 2 ? 1e20f : 5.0f;
        const Refill refill = seed % 4 < 2 ? Refill::once : Refill::to_first_key;
        Heap one, run;
        one.start_best_first(kDim, capacity, thresh, 3);
        run.start_best_first(kDim, capacity, thresh, 3);
        HeapEntry out_one = receiver(), out_run = receiver();
        std::vector<HeapEntry> batch;
        int next_child = 0;
        for (int step = 0; step < 300; ++step) {
            if (op(rng) != 0) {
                batch.clear();
                for (int n = len(rng); n > 0; --n) {
                    const float key = nan_dist(rng) == 0 ? NAN : static_cast<float>(key_dist(rng));
                    batch.push_back(make_entry(key, 1 + next_child % 3, next_child));
                    ++next_child;
                }
                for (const HeapEntry& e : batch) one.push_best_first(e);
                run.push_run_best_first(batch.data(), static_cast<int>(batch.size()));
            } else {
                const bool a = one.pop_best_first(out_one, refill);
                ASSERT_EQ(a, run.pop_best_first(out_run, refill));
                if (a) {
                    ASSERT_EQ(out_one.child, out_run.child);
                    expect_payload(out_run, out_run.child);
                }
            }
            expect_same_state(one, run);
        }
    }
}

// Until an entry could reach the overflow list, the heap files entries without sorting
// them; a look at its slots sorts them in. A heap that is looked at after every step
// (so it always keeps them sorted) must hand out the same entries in the same order,
// with the same I/O: ties among many equal keys, 0 against -0, negative and infinite
// keys, NaN keys, keys above the threshold, overflow, and every way of filing.
TEST(BestFirstHeapTest, FilingWithoutSortingEqualsTheSortedSlots) {
    const float keys[] = {3.0f, 3.0f, 1.0f, 0.0f, -0.0f, -2.0f, INFINITY, -INFINITY, 7.5f, 1e30f, NAN};
    for (unsigned seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // Some seeds take out as much as they file, for long enough that filing without
        // sorting ends by the number of entries filed.
        const bool churn = seed % 8 == 0;
        std::uniform_int_distribution<int> len(0, churn ? 2 : 9), op(0, 5), pick(0, seed % 4 == 1 ? 10 : 9);
        const int last_push = churn ? 2 : 3;  // ops up to it file, the others take out
        const int capacity = seed % 3 == 0 ? 7 : 1000;
        const float thresh = seed % 5 == 0 ? 5.0f : INFINITY;
        const Refill refill = seed % 2 ? Refill::once : Refill::to_first_key;
        Heap filed, sorted;
        filed.start_best_first(kDim, capacity, thresh, 3);
        sorted.start_best_first(kDim, capacity, thresh, 3);
        HeapEntry out_filed = receiver(), out_sorted = receiver();
        std::vector<HeapEntry> batch;
        int next_child = 0;
        for (int step = 0; step < (churn ? 12000 : 200); ++step) {
            const int o = op(rng);
            if (o <= last_push) {
                batch.clear();
                for (int n = len(rng); n > 0; --n) batch.push_back(make_entry(keys[pick(rng)], 1, next_child++));
                const int n = static_cast<int>(batch.size());
                if (o == 0) {
                    filed.push_run_best_first(batch.data(), n);
                } else {
                    // As the search's queue files: at once while it may, the rest held back.
                    int i = 0;
                    while (i < n && filed.file_best_first(batch[i].key, batch[i].level, batch[i].child,
                                                          batch[i].mbr, 2 * kDim))
                        ++i;
                    if (o == 1) {
                        filed.push_run_best_first(batch.data() + i, n - i);
                    } else {
                        for (; i < n; ++i) filed.push_best_first(batch[i]);
                    }
                }
                sorted.push_run_best_first(batch.data(), n);
            } else {
                const bool a = sorted.pop_best_first(out_sorted, refill);
                ASSERT_EQ(a, filed.pop_best_first(out_filed, refill));
                if (a) {
                    ASSERT_EQ(out_filed.child, out_sorted.child);
                    ASSERT_EQ(std::signbit(out_filed.key), std::signbit(out_sorted.key));
                    expect_payload(out_filed, out_filed.child);
                }
            }
            if (sorted.count() > 0) (void)sorted.key_at(0);
            ASSERT_EQ(filed.count(), sorted.count());
            ASSERT_EQ(filed.disk->count(), sorted.disk->count());
            ASSERT_EQ(filed.disk->io, sorted.disk->io);
        }
        expect_same_state(filed, sorted);
        EXPECT_EQ(drain_bf(filed), drain_bf(sorted));
    }
}

struct DiskInsertCase {
    int n;          // entries before the insertion, keys 0 .. n-1
    float key;      // key inserted
    int B;
    int expected;   // pages charged by the insertion
};

TEST(HeapDiskTest, InsertionCharges) {
    const DiskInsertCase cases[] = {
        {60, 30.5f, 30, 4},    // pos 31: ceil(31/30) + 2*ceil(29/30)
        {60, 30.0f, 30, 4},    // an equal key goes behind its equals: pos 31 too
        {60, -1.0f, 30, 4},    // front: 0 + 2*ceil(60/30)
        {60, 99.0f, 30, 4},    // append: ceil(61/30) + 1
        {0, 1.0f, 30, 2},      // first entry: ceil(1/30) + 1
        {30, 99.0f, 30, 3},    // ceil(31/30) + 1
        {5, 1.5f, 1, 8},       // pos 2: 2 + 2*3
    };
    for (const DiskInsertCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " key " << c.key << " B " << c.B);
        HeapDisk disk;
        disk.init(c.B, kDim);
        for (int i = 0; i < c.n; ++i) disk.insert(make_entry(static_cast<float>(i), 0, i));
        const int before = disk.io;
        disk.insert(make_entry(c.key, 0, 1000));
        EXPECT_EQ(disk.io - before, c.expected);
        EXPECT_EQ(disk.count(), c.n + 1);
    }
}

TEST(HeapDiskTest, TakeChargesAndKeepsTheRestInOrder) {
    HeapDisk disk;
    disk.init(30, kDim);
    for (int i = 0; i < 40; ++i) disk.insert(make_entry(static_cast<float>(i), 0, i));
    std::vector<HeapEntry> dest(40, receiver());

    int io = disk.io;
    EXPECT_EQ(disk.take(dest.data(), 5, -1.0f), 0);  // nothing within the bound
    EXPECT_EQ(disk.io, io);

    EXPECT_EQ(disk.take(dest.data(), 31, 1e20f), 31);
    EXPECT_EQ(disk.io - io, 2);
    for (int i = 0; i < 31; ++i) expect_payload(dest[i], i);

    io = disk.io;
    EXPECT_EQ(disk.take(dest.data(), 40, 33.0f), 3);  // stops at the first key above
    EXPECT_EQ(disk.io - io, 1);
    EXPECT_EQ(dest[0].child, 31);
    EXPECT_EQ(dest[2].child, 33);
    EXPECT_EQ(disk.count(), 6);
    EXPECT_EQ(disk.first_key(), 34.0f);
}

TEST(HeapDiskTest, HoldsOneEntryLessThanTheBound) {
    HeapDisk disk;
    disk.init(1000, 0);
    for (int i = 0; i < HeapDisk::kMaxEntries - 1; ++i) disk.insert(0.0f, 0, i, nullptr, 0);
}

TEST(DepthFirstHeapTest, LevelFirstThenKeyThenInsertionOrder) {
    Heap heap;
    heap.start_depth_first(10, kDim);
    heap.push_depth_first(make_entry(1.0f, 2, 1));
    heap.push_depth_first(make_entry(9.0f, 1, 2));
    heap.push_depth_first(make_entry(50.0f, 0, 3));  // lower level goes in front, whatever the key
    heap.push_depth_first(make_entry(3.0f, 1, 4));
    heap.push_depth_first(make_entry(3.0f, 1, 5));
    std::vector<int> order;
    HeapEntry out = receiver();
    while (heap.pop_depth_first(out)) {
        expect_payload(out, out.child);
        order.push_back(out.child);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 4, 5, 2, 1}));
}

TEST(DepthFirstHeapTest, RandomOperationsFollowLevelKeyOrder) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level_dist(0, 3), key_dist(0, 5), op(0, 2);
    Heap heap;
    heap.start_depth_first(4000, kDim);
    std::vector<HeapEntry> pending;  // kept in (level, key, insertion) order
    HeapEntry out = receiver();
    for (int step = 0; step < 3000; ++step) {
        if (op(rng) != 0 || pending.empty()) {
            HeapEntry e = make_entry(static_cast<float>(key_dist(rng)), level_dist(rng), step);
            heap.push_depth_first(e);
            auto pos = std::upper_bound(pending.begin(), pending.end(), e,
                                        [](const HeapEntry& x, const HeapEntry& y) {
                                            return x.level < y.level || (x.level == y.level && x.key < y.key);
                                        });
            pending.insert(pos, e);
        } else {
            ASSERT_TRUE(heap.pop_depth_first(out));
            ASSERT_EQ(out.child, pending.front().child) << "step " << step;
            expect_payload(out, out.child);
            pending.erase(pending.begin());
        }
    }
}

// fanout 30, capacity 100: the first entry has the level under test and key 0; the
// others are level 0 (always eligible), so the removal shows whether it qualified.
struct EligibilityCase {
    int entries;
    int level;
    bool eligible;
};

TEST(MemoryBoundedHeapTest, EligibilityDependsOnFreeSlots) {
    const EligibilityCase cases[] = {
        {80, 1, true},    // free 20 > 0
        {80, 2, false},   // free 20, needs > 29
        {70, 2, true},    // free 30 > 29
        {71, 2, false},   // free 29
        {100, 1, false},  // free 0
        {100, 0, true},   // level 0 needs > -29
        {40, 3, true},    // free 60 > 58
        {50, 3, false},   // free 50
    };
    for (const EligibilityCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, level " << c.level);
        Heap heap;
        heap.start_memory_bounded(100, 30);
        heap.push_memory_bounded(make_entry(0.0f, c.level, 0));
        for (int i = 1; i < c.entries; ++i) heap.push_memory_bounded(make_entry(static_cast<float>(i), 0, i));
        HeapEntry out;
        ASSERT_TRUE(heap.pop_memory_bounded(out, 1e20f));
        EXPECT_EQ(out.child, c.eligible ? 0 : 1);
        EXPECT_EQ(heap.count(), c.entries - 1);
    }
}

TEST(MemoryBoundedHeapTest, PassesOverLevelTwoForLaterLevelOne) {
    Heap heap;
    heap.start_memory_bounded(100, 30);
    heap.push_memory_bounded(make_entry(1.0f, 2, 1));
    heap.push_memory_bounded(make_entry(2.0f, 1, 2));
    for (int i = 0; i < 78; ++i) heap.push_memory_bounded(make_entry(3.0f + i, 2, 100 + i));
    HeapEntry out = receiver();
    out.mbr[0] = -7.0f;
    ASSERT_TRUE(heap.pop_memory_bounded(out, 1e20f));
    EXPECT_EQ(out.child, 2);
    EXPECT_EQ(out.level, 1);
    EXPECT_EQ(out.mbr[0], -7.0f);  // memory-bounded slots carry no MBR
}

TEST(MemoryBoundedHeapTest, BoundCutsPendingEntriesForGood) {
    Heap heap;
    heap.start_memory_bounded(10, 30);
    for (int i = 0; i < 5; ++i) heap.push_memory_bounded(make_entry(static_cast<float>(i), 0, i));
    HeapEntry out;
    ASSERT_TRUE(heap.pop_memory_bounded(out, 2.0f));  // keys 3 and 4 dropped, key 2 kept
    EXPECT_EQ(out.child, 0);
    EXPECT_EQ(heap.count(), 2);
    EXPECT_FALSE(heap.pop_memory_bounded(out, -1.0f));  // below every key: empties the heap
    EXPECT_EQ(heap.count(), 0);
}

// The capacity failures belong on standard output.
TEST(HeapFailureTest, CapacityFailures) {
    struct Case {
        const char* name;
        std::function<void(Heap&)> fill_then_overflow;
        const char* message;
    } cases[] = {
        {"depth-first overflow",
         [](Heap& heap) {
             heap.start_depth_first(2, kDim);
             heap.push_depth_first(make_entry(1.0f, 0, 1));
             heap.push_depth_first(make_entry(2.0f, 0, 2));
             heap.push_depth_first(make_entry(3.0f, 0, 3));
         },
         "heap size exceeded.\n"},
        {"memory-bounded overflow",
         [](Heap& heap) {
             heap.start_memory_bounded(1, 30);
             heap.push_memory_bounded(make_entry(1.0f, 0, 1));
             heap.push_memory_bounded(make_entry(0.5f, 0, 2));
         },
         "heap size exceeded.\n"},
        {"no eligible entry",
         [](Heap& heap) {
             heap.start_memory_bounded(100, 30);
             for (int i = 0; i < 80; ++i) heap.push_memory_bounded(make_entry(static_cast<float>(i), 2, i));
             HeapEntry out;
             heap.pop_memory_bounded(out, 1e20f);
         },
         "Error detected in HBremove\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Heap heap;
        EXPECT_TRUE(testing_support::throws_error([&] { c.fill_then_overflow(heap); }, ErrorKind::capacity, "^$",
                                                  c.message));
    }
}

TEST(HeapFailureTest, OverflowListBound) {
    HeapDisk disk;
    disk.init(1000, 0);
    for (int i = 0; i < HeapDisk::kMaxEntries - 1; ++i) disk.insert(static_cast<float>(i), 0, i, nullptr, 0);
    EXPECT_TRUE(testing_support::throws_error([&] { disk.insert(0.0f, 0, -1, nullptr, 0); }, ErrorKind::capacity,
                                              "^disk size exceeded\n$"));
}

TEST(HeapFailureTest, BadArguments) {
    Heap heap;
    EXPECT_TRUE(testing_support::throws_error([&] { heap.start_best_first(kDim, 10, 1.0f, 0); }, ErrorKind::bad_argument,
                                              "^HeapDisk::init: page_entries must be at least 1\n$"));
    heap.start_best_first(kDim, 10, 1e20f, 30);
    HeapEntry bare;
    bare.key = 1.0f;
    EXPECT_TRUE(testing_support::throws_error([&] { heap.push_best_first(bare); }, ErrorKind::bad_argument,
                                              "^init HeapEntry before calling BFinsert\n$"));
    heap.push_best_first(make_entry(1.0f, 1, 1));
    EXPECT_TRUE(testing_support::throws_error([&] { heap.pop_best_first(bare); }, ErrorKind::bad_argument,
                                              "^error in BFremove\\. init HeapEntry before calling BFremove\n$"));
}

}  // namespace
}  // namespace quillon
