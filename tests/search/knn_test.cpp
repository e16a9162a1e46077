// k-nearest searches in the three disciplines and their window-draining variants:
// exact answers against brute force, node reads against a simulation of the
// discipline, the tie and sentinel rules, and the fatal paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/kernels.h"
#include "rtree/rtree.h"
#include "tests/search/search_fixture.h"
#include "search/nearest_search.h"

namespace quillon {
namespace {

using search_testing::brute_force;
using search_testing::Discipline;
using search_testing::hb_fanout_for;
using search_testing::knn_values;
using search_testing::kNever;
using search_testing::kUnfilled;
using search_testing::query_record;
using search_testing::Ranked;
using search_testing::result_list;
using search_testing::SearchTree;
using search_testing::SimPlan;
using search_testing::simulate;

// Tests also ask for kObjects + 5 results, so that a search must stop with five slots still
// unfilled.
constexpr int kObjects = 3000;
// Far more slots than a tree of kObjects objects has entries to keep pending, so a best-first heap
// of this size does not spill and the faults counted are node reads alone.
constexpr int kLargeHeap = 100000;

enum class Search { best_first, depth_first, memory_bounded, best_first_window, depth_first_window };

// The names match the prefixes the searches put on their own error messages, as the patterns in
// KBelowOneIsRefusedByEveryKNearestSearch show. The final return is reached only by a value
// outside the enumerators.
const char* search_name(Search s) {
    switch (s) {
        case Search::best_first: return "bf_knn";
        case Search::depth_first: return "df_knn";
        case Search::memory_bounded: return "hb_knn";
        case Search::best_first_window: return "bf_knn_window";
        case Search::depth_first_window: return "df_knn_window";
    }
    return "?";
}

// What one search reported and cost. The io field is a difference of cache fault counts, so it
// includes heap overflow traffic as well as node reads when a best-first heap spills.
struct SearchRun {
    int filled;  // -1 for the searches that do not report it
    int io;
};

// Runs one search and measures its faults. The page_entries argument reaches only the two
// best-first variants, which also get kNever as their threshold; the others take just the
// capacity. The draining variants leave filled at -1, so a caller that runs them must test for
// that before comparing the count.
SearchRun run_search(SearchTree& t, Search s, const float* q, int k, Entry* res, int capacity, Kernel dk, Kernel dirk,
               float page_entries = 30.0f) {
    RTree& tree = t.tree();
    // The cache's counter runs on across searches, so the cost of this one is the difference
    // between two readings. Nothing else may read the tree between them.
    const int before = t.cache().page_faults();
    int filled = -1;
    switch (s) {
        case Search::best_first:
            filled = NearestSearch(tree).knn_best_first(q, k, res, capacity, kNever, page_entries, dk, dirk);
            break;
        case Search::depth_first:
            filled = NearestSearch(tree).knn_depth_first(q, k, res, capacity, dk, dirk);
            break;
        case Search::memory_bounded:
            filled = NearestSearch(tree).knn_memory_bounded(q, k, res, capacity, dk, dirk);
            break;
        case Search::best_first_window:
            NearestSearch(tree).knn_then_drain_best_first(q, k, res, capacity, kNever, page_entries, dk, dirk);
            break;
        case Search::depth_first_window:
            NearestSearch(tree).knn_then_drain_depth_first(q, k, res, capacity, dk, dirk);
            break;
    }
    return {filled, static_cast<int>(t.cache().page_faults() - before)};
}

// Builds the simulator's description of the same search, so that predicted and measured reads can
// be compared. A draining variant is its base discipline with the window flag set. The heap
// capacity and fanout matter to the memory-bounded discipline, and callers pass 0 for them where
// they have no effect. The query is handed over as a pointer, so the record must stay alive while
// the plan is in use.
SimPlan sim_plan(Search s, int k, Kernel dk, Kernel dirk, const float* q, int d, int hb_capacity, int fanout) {
    SimPlan plan;
    plan.k = k;
    plan.value = knn_values(dk, dirk, q, d);
    plan.window_mbr = q;
    plan.hb_capacity = hb_capacity;
    plan.hb_fanout = fanout;
    switch (s) {
        case Search::best_first: plan.discipline = Discipline::best_first; break;
        case Search::depth_first: plan.discipline = Discipline::depth_first; break;
        case Search::memory_bounded: plan.discipline = Discipline::memory_bounded; break;
        case Search::best_first_window: plan.discipline = Discipline::best_first; plan.window = true; break;
        case Search::depth_first_window: plan.discipline = Discipline::depth_first; plan.window = true; break;
    }
    return plan;
}

// Draws d coordinates in [0, 1000) and advances the caller's generator, so the queries of a test
// depend on the order of these calls: one extra draw changes every later point.
std::vector<float> random_point(std::mt19937& rng, int d) {
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
    std::vector<float> p(d);
    for (float& x : p) x = pos(rng);
    return p;
}

// ---------------------------------------------------------------------------------------------
// Point queries on random trees of distinct points, for two block lengths.

class PointKnnTest : public ::testing::TestWithParam<int> {
protected:
    // Fixed so that the data and queries repeat from run to run. The check for ties below depends
    // on it: another seed may produce two equal distances and stop the test before any search
    // runs.
    static constexpr unsigned kSeed = 20240611;
    // Each test gets a newly built tree. The block length is added to the seed, so the two
    // instantiations hold different objects as well as different node sizes: 20240611 + 256 seeds
    // one with 20240867.
    void SetUp() override { t_ = std::make_unique<SearchTree>(kSeed + GetParam(), kObjects, 2, GetParam()); }
    std::unique_ptr<SearchTree> t_;
};

// For each query point and k, a scan of all objects gives the expected ranking and a simulation
// over the tree's image gives the expected number of node reads. The real search must match both,
// with ids compared rank by rank.
TEST_P(PointKnnTest, EveryDisciplineReturnsTheExactNearestInOrderAndReadsWhatItsDisciplineReads) {
    SearchTree& t = *t_;
    const int d = t.d();
    const auto& image = t.image();
    const int fanout = hb_fanout_for(t.block_length(), d);
    // A tight memory-bounded heap that still never runs out: upper-level entries must wait.
    const int tight_hb = GetParam() == 1024 ? 60 : 40;
    // The generator starts from kSeed alone, without the block length, so both instantiations ask
    // about the same four points.
    std::mt19937 rng(kSeed);
    for (int qi = 0; qi < 4; ++qi) {
        const std::vector<float> q = query_record(random_point(rng, d), 0.0f);
        const std::vector<Ranked> truth = brute_force(t.objects(), mindist_data_kernel, q.data(), d);
        // The three sizes cover a single result, a usual request and one larger than the data: k =
        // 3005 gives expect_filled = 3000 and leaves slots 3000 to 3004 to be checked as unfilled.
        for (int k : {1, 20, kObjects + 5}) {
            // The tie check that follows goes one rank past the results. For k = 20 it compares up
            // to truth[19] with truth[20], because a tie between the last accepted and the first
            // rejected object would also make the answer ambiguous.
            const int expect_filled = std::min<int>(k, static_cast<int>(truth.size()));
            // Distinct distances make the order unique; the data set is chosen so.
            for (int i = 0; i + 1 < std::min<int>(expect_filled + 1, static_cast<int>(truth.size())); ++i)
                ASSERT_LT(truth[i].value, truth[i + 1].value) << "seed " << kSeed << ": tie in test data";

            struct Case {
                Search search;
                int capacity;
            };
            // The memory-bounded search runs twice. The large heap lets it open subtrees freely,
            // while the tight one makes it choose what fits, which must change the reads at most
            // and not the answer.
            const Case cases[] = {{Search::best_first, kLargeHeap}, {Search::depth_first, kLargeHeap}, {Search::memory_bounded, kLargeHeap},
                                  {Search::memory_bounded, tight_hb}};
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(search_name(c.search)) + " seed " + std::to_string(kSeed) + " query " +
                             std::to_string(qi) + " k " + std::to_string(k) + " capacity " +
                             std::to_string(c.capacity));
                const SimPlan plan = sim_plan(c.search, k, mindist_data_kernel, mindist_dir_kernel, q.data(), d,
                                              c.capacity, fanout);
                const auto sim = simulate(image, t.tree().root, d, plan);
                // Guards the choice of tight_hb: if the simulated heap found no pending subtree
                // that fits, the real search would end in a capacity error instead of an answer.
                ASSERT_FALSE(sim.hb_stuck);
                auto res = result_list(k, d);
                const SearchRun run =
                    run_search(t, c.search, q.data(), k, res.get(), c.capacity, mindist_data_kernel, mindist_dir_kernel);
                EXPECT_EQ(run.filled, expect_filled);
                for (int i = 0; i < expect_filled; ++i) {
                    ASSERT_EQ(res[i].child, truth[i].id) << "rank " << i;
                    const auto& o = t.object(truth[i].id);
                    // The id alone is not enough, since callers also use the rectangle: the
                    // coordinates in the result must equal the stored ones exactly.
                    EXPECT_TRUE(std::equal(o.mbr.begin(), o.mbr.end(), res[i].mbr));
                }
                // Relies on result_list handing out slots already marked kUnfilled, which a search
                // leaves marked when it runs out of objects.
                for (int i = expect_filled; i < k; ++i) ASSERT_EQ(res[i].child, kUnfilled);
                // With an empty cache every node read is a fault, and a large heap never spills.
                EXPECT_EQ(run.io, sim.reads);
            }
        }
    }
}

// The same query runs once with a heap that stays in memory and once with three slots. The answers
// must agree, and the simulated node reads serve as the baseline that the spilling run has to
// exceed, since its overflow pages pass through the same fault counter.
TEST_P(PointKnnTest, SpillingBestFirstHeapKeepsTheAnswerAndChargesTheOverflowOnTop) {
    SearchTree& t = *t_;
    const int d = t.d();
    const auto& image = t.image();
    std::mt19937 rng(kSeed + 1);
    for (int qi = 0; qi < 3; ++qi) {
        const std::vector<float> q = query_record(random_point(rng, d), 0.0f);
        const int k = 20;
        auto large = result_list(k, d);
        auto small = result_list(k, d);
        const SearchRun a = run_search(t, Search::best_first, q.data(), k, large.get(), kLargeHeap, mindist_data_kernel,
                                 mindist_dir_kernel);
        const SearchRun b = run_search(t, Search::best_first, q.data(), k, small.get(), 3, mindist_data_kernel, mindist_dir_kernel,
                                 2.9f /* truncated to 2 */);
        for (int i = 0; i < k; ++i) ASSERT_EQ(large[i].child, small[i].child) << "rank " << i;
        const auto sim = simulate(image, t.tree().root, d,
                                  sim_plan(Search::best_first, k, mindist_data_kernel, mindist_dir_kernel, q.data(), d, 0, 0));
        EXPECT_EQ(a.io, sim.reads);
        // Only a lower bound is checked. The exact overflow cost depends on how the heap splits
        // its entries into pages, which the simulation does not model here.
        EXPECT_GT(b.io, sim.reads) << "query " << qi << ": a three-slot heap must spill";
    }
}

// Draining must not alter the k results; it only adds a window query over the subtrees still
// pending when the search ends. So each draining search is compared with its plain counterpart for
// the answer and with a simulation that has the window flag set for the reads.
TEST_P(PointKnnTest, WindowDrainsAnswerLikeTheirCounterpartsAndWindowQueryTheSubtreesLeftOver) {
    SearchTree& t = *t_;
    const int d = t.d();
    const auto& image = t.image();
    const int fanout = hb_fanout_for(t.block_length(), d);
    std::mt19937 rng(kSeed + 2);
    // The window widths are 0, 40, 80 and 120 for the four queries. The first has no area, so it
    // shows the drain at its smallest.
    for (int qi = 0; qi < 4; ++qi) {
        // The point kernels read the low corner; the drain uses the whole window.
        const std::vector<float> q = query_record(random_point(rng, d), qi == 0 ? 0.0f : 40.0f * qi);
        for (int k : {1, 20}) {
            // The memory-bounded search is absent because it has no draining variant among the
            // enumerators.
            const std::pair<Search, Search> pairs[] = {{Search::best_first, Search::best_first_window},
                                                       {Search::depth_first, Search::depth_first_window}};
            for (const auto& p : pairs) {
                SCOPED_TRACE(std::string(search_name(p.second)) + " seed " + std::to_string(kSeed) + " query " +
                             std::to_string(qi) + " k " + std::to_string(k));
                auto plain = result_list(k, d);
                auto drained = result_list(k, d);
                const SearchRun a = run_search(t, p.first, q.data(), k, plain.get(), kLargeHeap, mindist_data_kernel,
                                         mindist_dir_kernel);
                const SearchRun b = run_search(t, p.second, q.data(), k, drained.get(), kLargeHeap, mindist_data_kernel,
                                         mindist_dir_kernel);
                // Comparing all k slots without a fill count is sound here, as k is at most 20 and
                // the tree holds kObjects objects.
                for (int i = 0; i < k; ++i) {
                    ASSERT_EQ(plain[i].child, drained[i].child) << "rank " << i;
                    ASSERT_TRUE(std::equal(plain[i].mbr, plain[i].mbr + 2 * d, drained[i].mbr));
                }
                const auto sim = simulate(image, t.tree().root, d,
                                          sim_plan(p.second, k, mindist_data_kernel, mindist_dir_kernel, q.data(), d,
                                                   0, fanout));
                EXPECT_EQ(b.io, sim.reads);
                // A drain may find no pending subtree that meets the window and then costs nothing
                // extra, so equality is allowed. Only the widest window is required to read more.
                EXPECT_GE(b.io, a.io);
                if (qi == 3) {
                    EXPECT_GT(b.io, a.io) << "a 120-wide window meets pending subtrees";
                }
            }
        }
    }
}

// The parameter is the block length in bytes. The tight heap size is chosen from it, and every
// value other than 1024 gets 40 slots, so adding a block length means checking that 40 still
// suffices there.
INSTANTIATE_TEST_SUITE_P(BlockLengths, PointKnnTest, ::testing::Values(1024, 256));

// ---------------------------------------------------------------------------------------------
// Moving-window queries against a brute-force scan of all objects.

TEST(MovingWindowKnnTest, ResultValuesAreTheSmallestChangeTimesOfAllObjects) {
    // Runs all five searches with the moving-window kernels for both block lengths. The expected
    // values come from applying the same data kernel to all objects, so the test checks the search
    // through the tree and not the kernel's own arithmetic.
    const unsigned seed = 777;
    for (int block_length : {1024, 256}) {
        SearchTree t(seed, kObjects, 2, block_length, 12.0f);
        const int d = t.d();
        const auto& image = t.image();
        const int fanout = hb_fanout_for(block_length, d);
        std::mt19937 rng(seed);
        // One window shape and the speeds of its low and high edges, used in every dimension.
        // Equal speeds translate it, low below high widens it and low above high narrows it.
        struct Motion {
            const char* name;
            float width, vlow, vhigh;
        };
        // The shrinking window starts 200 wide and its edges approach each other at 3 + 3 = 6 per
        // time unit, so it closes after about 33.3 units. The growing one is 30 + 8t wide at time
        // t.
        const Motion motions[] = {{"translating", 50.0f, 6.0f, 6.0f},
                                  {"growing", 30.0f, -4.0f, 4.0f},
                                  {"shrinking", 200.0f, 3.0f, -3.0f},
                                  {"stationary", 100.0f, 0.0f, 0.0f}};
        for (const Motion& m : motions) {
            for (int qi = 0; qi < 3; ++qi) {
                const std::vector<float> q = query_record(random_point(rng, d), m.width, m.vlow, m.vhigh);
                const std::vector<Ranked> truth = brute_force(t.objects(), window_data_kernel, q.data(), d);
                for (int k : {1, 20}) {
                    // The scan may yield fewer than k entries when a window meets few objects, so
                    // the expected count follows its size.
                    const int expect_filled = std::min<int>(k, static_cast<int>(truth.size()));
                    // A nonzero vlow marks the three windows that move. Only the stationary one
                    // may legitimately leave slots empty; for the others a short list would mean
                    // that the test data is too sparse to prove anything.
                    if (m.vlow != 0.0f) {
                        ASSERT_EQ(expect_filled, k) << m.name << ": the window must meet objects";
                    }
                    for (Search s : {Search::best_first, Search::depth_first, Search::memory_bounded, Search::best_first_window, Search::depth_first_window}) {
                        SCOPED_TRACE(std::string(search_name(s)) + " " + m.name + " seed " + std::to_string(seed) +
                                     " block " + std::to_string(block_length) + " query " + std::to_string(qi) +
                                     " k " + std::to_string(k));
                        auto res = result_list(k, d);
                        const SearchRun run =
                            run_search(t, s, q.data(), k, res.get(), kLargeHeap, window_data_kernel, window_dir_kernel);
                        // The draining searches come back with -1 here, so their fill is checked
                        // through the slots alone.
                        if (run.filled >= 0) {
                            EXPECT_EQ(run.filled, expect_filled);
                        }
                        for (int i = 0; i < expect_filled; ++i) {
                            ASSERT_NE(res[i].child, kUnfilled) << "rank " << i;
                            const auto b = search_testing::operand(res[i].mbr, d);
                            // Values are compared instead of ids because different objects can
                            // share one change time, and their order then depends on the route
                            // through the tree. Exact float equality holds because the same kernel
                            // is applied to the same stored coordinates.
                            EXPECT_EQ(window_data_kernel(b.data(), q.data(), nullptr, d), truth[i].value)
                                << "rank " << i;
                        }
                        for (int i = expect_filled; i < k; ++i) EXPECT_EQ(res[i].child, kUnfilled);
                        if (s != Search::memory_bounded) {
                            const auto sim = simulate(image, t.tree().root, d,
                                                      sim_plan(s, k, window_data_kernel, window_dir_kernel, q.data(),
                                                               d, kLargeHeap, fanout));
                            EXPECT_EQ(run.io, sim.reads);
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Small trees for the tie and sentinel rules.

float never_kernel(const float*, const float*, const float*, int) { return kNever; }

// From the origin, objects 1 to 4 have the squared distance 25 + 25 = 50 and object 5 has 81 + 81
// = 162. With k = 3, the fourth tied object arrives when the kth value is already 50 and must be
// turned away; with k = 1 that happens to three of them.
TEST(KnnRulesTest, EqualValuesRankInSlotOrderAndAnEqualKthValueIsRejected) {
    // Declared before the cache and the tree so that it is destroyed after them: the tree closes
    // first, while its cache and directory still exist.
    testing_support::ScratchDir dir;
    // A cache without room for blocks turns every read into a fault, which makes the count below
    // equal to the number of nodes visited.
    Cache cache(0, 1024);
    RTree tree(dir.file("ties.rt").c_str(), 1024, &cache, 2);
    // Objects 1..4 on one spot, 5 farther away: a tree whose root is a data node.
    const float spots[][2] = {{5, 5}, {5, 5}, {5, 5}, {5, 5}, {9, 9}};
    // A rectangle is stored as low and high per dimension, so the point (x, y) becomes {x, x, y,
    // y}.
    for (int i = 0; i < 5; ++i) search_testing::insert_object(tree, {i + 1, {spots[i][0], spots[i][0], spots[i][1], spots[i][1]}});
    std::unique_ptr<RTNode> root = tree.read_node(tree.root);
    ASSERT_EQ(root->level, 0);
    // The expected order is read from the node itself, because the slots need not follow the order
    // of insertion.
    std::vector<int> slot_order;
    for (int i = 0; i < root->entry_count; ++i)
        if (root->entries[i].child <= 4) slot_order.push_back(root->entries[i].child);
    root.reset();

    const std::vector<float> q = query_record({0.0f, 0.0f}, 0.0f);
    for (Search s : {Search::best_first, Search::depth_first, Search::memory_bounded, Search::best_first_window, Search::depth_first_window}) {
        SCOPED_TRACE(search_name(s));
        for (int k : {1, 3}) {
            auto res = result_list(k, 2);
            // Taken after the root was read above, so that read is not charged to the search.
            const int before = cache.page_faults();
            switch (s) {
                case Search::best_first:
                    NearestSearch(tree).knn_best_first(q.data(), k, res.get(), 10, kNever, 30, mindist_data_kernel,
                                                       mindist_dir_kernel);
                    break;
                case Search::depth_first:
                    NearestSearch(tree).knn_depth_first(q.data(), k, res.get(), 10, mindist_data_kernel,
                                                        mindist_dir_kernel);
                    break;
                case Search::memory_bounded:
                    NearestSearch(tree).knn_memory_bounded(q.data(), k, res.get(), 10, mindist_data_kernel,
                                                           mindist_dir_kernel);
                    break;
                case Search::best_first_window:
                    NearestSearch(tree).knn_then_drain_best_first(q.data(), k, res.get(), 10, kNever, 30,
                                                                  mindist_data_kernel, mindist_dir_kernel);
                    break;
                case Search::depth_first_window:
                    NearestSearch(tree).knn_then_drain_depth_first(q.data(), k, res.get(), 10, mindist_data_kernel,
                                                                   mindist_dir_kernel);
                    break;
            }
            EXPECT_EQ(cache.page_faults() - before, 1) << "a data root is the only node";
            for (int i = 0; i < k; ++i) EXPECT_EQ(res[i].child, slot_order[i]) << "k " << k << " rank " << i;
        }
    }
}

// The point kernel still gives objects their real distances, but every subtree is keyed kNever. A
// plain search then stops after the root with nothing found, while a draining search has to keep
// such entries because it must still window-query them.
TEST(KnnRulesTest, DirectoryValuesOfTheFloatSentinelPruneUnlessTheSearchDrains) {
    SearchTree t(99, 600, 2, 256);
    const int d = t.d();
    const auto& image = t.image();
    // With a data node as root there would be no directory values to prune on, and the test would
    // prove nothing.
    ASSERT_GT(image.at(t.tree().root).level, 0);
    const std::vector<float> q = query_record({500.0f, 500.0f}, 100.0f);
    const int k = 5;
    for (Search s : {Search::best_first, Search::depth_first, Search::memory_bounded}) {
        auto res = result_list(k, d);
        const SearchRun run = run_search(t, s, q.data(), k, res.get(), kLargeHeap, mindist_data_kernel, never_kernel);
        EXPECT_EQ(run.io, 1) << search_name(s);
        // Results fill from the front, so an unfilled first slot means that the whole list is
        // empty.
        EXPECT_EQ(res[0].child, kUnfilled) << search_name(s);
    }
    for (Search s : {Search::best_first_window, Search::depth_first_window}) {
        auto res = result_list(k, d);
        const SearchRun run = run_search(t, s, q.data(), k, res.get(), kLargeHeap, mindist_data_kernel, never_kernel);
        const auto sim = simulate(image, t.tree().root, d,
                                  sim_plan(s, k, mindist_data_kernel, never_kernel, q.data(), d, 0, 0));
        // Keys of 1e20 are still within the initial bound, so these searches descend until
        // k objects are found and then window-query what is left.
        EXPECT_EQ(run.io, sim.reads) << search_name(s);
        EXPECT_GT(run.io, 1) << search_name(s);
        // For the same reason, a filled last slot shows that all five results were found.
        EXPECT_NE(res[k - 1].child, kUnfilled) << search_name(s);
    }
}

// Ignores its operands, so it can serve as both data and directory kernel and make every key equal
// to every result value.
float five_kernel(const float*, const float*, const float*, int) { return 5.0f; }

TEST(KnnRulesTest, PendingKeysEqualToTheKthValueAreStillExpanded) {
    // Every value is 5: the first object sets the bound to 5 and every subtree, keyed 5 too,
    // must still be entered, so every node is read once.
    SearchTree t(98, 600, 2, 256);
    // The image holds one element per node, so its size is the read count of a search that enters
    // the whole tree once. A search that dropped keys equal to the bound would stop after its
    // first data node.
    const int nodes = static_cast<int>(t.image().size());
    const std::vector<float> q = query_record({500.0f, 500.0f}, 0.0f);
    for (Search s : {Search::best_first, Search::depth_first, Search::memory_bounded}) {
        auto res = result_list(1, 2);
        const SearchRun run = run_search(t, s, q.data(), 1, res.get(), kLargeHeap, five_kernel, five_kernel);
        EXPECT_EQ(run.io, nodes) << search_name(s);
        EXPECT_EQ(run.filled, 1) << search_name(s);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures.

// The heap's capacity failures belong on standard output.
::testing::AssertionResult heap_fails(const std::function<void()>& search, const std::string& message) {
    return testing_support::throws_error(search, ErrorKind::capacity, "^$", message);
}

// The check on k has to come before any work on the results or the tree. Zero and a negative value
// are both tried, and the influence search is included although it has no entry in the Search
// enum.
TEST(KnnFailureTest, KBelowOneIsRefusedByEveryKNearestSearch) {
    SearchTree t(5, 50, 2, 1024);
    RTree& tree = t.tree();
    const std::vector<float> q = query_record({1.0f, 1.0f}, 0.0f);
    auto res = result_list(1, 2);
    Entry* r = res.get();
    const float* qp = q.data();
    // The first pattern is anchored at both ends and fixes the complete message, while the others
    // fix only the search's name and the reported k. The closures capture by reference, so the
    // tree, query and result list declared above must outlive the table.
    struct Case {
        const char* message;
        std::function<void()> search;
    } cases[] = {
        {"^bf_knn: k is 0, but a k-nearest search needs k >= 1\n$",
         [&] {
             NearestSearch(tree).knn_best_first(qp, 0, r, 10, kNever, 30, mindist_data_kernel, mindist_dir_kernel);
         }},
        {"^df_knn: k is 0,",
         [&] { NearestSearch(tree).knn_depth_first(qp, 0, r, 10, mindist_data_kernel, mindist_dir_kernel); }},
        {"^hb_knn: k is -3,",
         [&] { NearestSearch(tree).knn_memory_bounded(qp, -3, r, 10, mindist_data_kernel, mindist_dir_kernel); }},
        {"^bf_knn_window: k is 0,",
         [&] {
             NearestSearch(tree).knn_then_drain_best_first(qp, 0, r, 10, kNever, 30, mindist_data_kernel,
                                                           mindist_dir_kernel);
         }},
        {"^df_knn_window: k is 0,",
         [&] {
             NearestSearch(tree).knn_then_drain_depth_first(qp, 0, r, 10, mindist_data_kernel, mindist_dir_kernel);
         }},
        {"^knn_influence: k is 0,", [&] { NearestSearch(tree).knn_then_influence(qp, 0, r, 10, kNever, 30); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(testing_support::throws_error(c.search, ErrorKind::bad_argument, c.message));
    }
    EXPECT_FALSE(tree.failed()) << "a refused search changes nothing";
}

// Expanding a directory node puts its entries on the heap. With one slot fewer than the root has
// entries, the very first expansion overflows, whatever the query: a root of 9 entries gets 8
// slots.
TEST(KnnFailureTest, OneDirectoryNodeBeyondTheHeapCapacityExceedsTheBoundedHeaps) {
    SearchTree t(6, 400, 2, 1024);
    RTree& tree = t.tree();
    std::unique_ptr<RTNode> root = tree.read_node(tree.root);
    // A data root would put no subtrees on the heap and the searches would succeed.
    ASSERT_GT(root->level, 0);
    const int capacity = root->entry_count - 1;
    root.reset();
    const std::vector<float> q = query_record({1.0f, 1.0f}, 0.0f);
    auto res = result_list(1, 2);
    Entry* r = res.get();
    const float* qp = q.data();
    EXPECT_TRUE(heap_fails(
        [&] { NearestSearch(tree).knn_depth_first(qp, 1, r, capacity, mindist_data_kernel, mindist_dir_kernel); },
        "heap size exceeded.\n"));
    EXPECT_TRUE(heap_fails(
        [&] { NearestSearch(tree).knn_memory_bounded(qp, 1, r, capacity, mindist_data_kernel, mindist_dir_kernel); },
        "heap size exceeded.\n"));
    // The draining search is given never_kernel on purpose: its kNever keys must still take up
    // heap slots, whereas a plain search would discard them and never overflow.
    EXPECT_TRUE(heap_fails(
        [&] { NearestSearch(tree).knn_then_drain_depth_first(qp, 1, r, capacity, mindist_data_kernel, never_kernel); },
        "heap size exceeded.\n"));
}

TEST(KnnFailureTest, MemoryBoundedSearchStopsWhenNoPendingSubtreeFits) {
    // A tree of height 3 whose root holds 40 entries: with a 40-entry heap, expanding the
    // root fills it, and a level-2 entry would need more than 47 free slots.
    testing_support::ScratchDir dir;
    Cache cache(16, 1024);  // enough for an insertion path; a large cache only slows the build
    RTree tree(dir.file("tall.rt").c_str(), 1024, &cache, 2);
    std::mt19937 rng(4040);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
    int id = 0;
    int root_entries = 0;
    // Starts at a value no count can have, so the root is examined after the first insertion.
    int last_internal = -1;
    while (true) {
        const float x = pos(rng), y = pos(rng);
        search_testing::insert_object(tree, {++id, {x, x, y, y}});
        // Under a root at level 2, the root gains an entry only when a directory node below it
        // splits, and that also raises the internal node count. Skipping the other insertions
        // saves reading the root each time without missing the moment it reaches 40 entries.
        if (tree.internal_node_count == last_internal) continue;
        last_internal = tree.internal_node_count;
        std::unique_ptr<RTNode> root = tree.read_node(tree.root);
        root_entries = root->entry_count;
        // Leaves the loop as soon as the wanted shape appears or the tree has grown too tall. The
        // assertion after the loop tells the two apart, because the slot counts used below hold
        // only for exactly 40 root entries.
        if (root->level > 2 || (root->level == 2 && root_entries >= 40)) break;
        ASSERT_LT(id, 200000);
    }
    ASSERT_EQ(root_entries, 40) << "seed 4040";
    const std::vector<float> q = query_record({500.0f, 500.0f}, 0.0f);
    auto res = result_list(20, 2);
    Entry* r = res.get();
    const float* qp = q.data();
    // The root's 40 entries take all 40 slots, which leaves none free for the children of any
    // pending subtree.
    EXPECT_TRUE(heap_fails(
        [&] { NearestSearch(tree).knn_memory_bounded(qp, 20, r, 40, mindist_data_kernel, mindist_dir_kernel); },
        "Error detected in HBremove\n"));
    // The fanout is 48: 87 slots leave 47 free after the root, one too few; 88 leave 48.
    EXPECT_TRUE(heap_fails(
        [&] { NearestSearch(tree).knn_memory_bounded(qp, 20, r, 87, mindist_data_kernel, mindist_dir_kernel); },
        "Error detected in HBremove\n"));
    // A failed search changes nothing: the same tree answers once the heap is large enough.
    EXPECT_EQ(NearestSearch(tree).knn_memory_bounded(qp, 20, r, 88, mindist_data_kernel, mindist_dir_kernel), 20);
    // With 150 slots, 110 stay free after the root, so the answer is also checked away from the
    // exact limit.
    EXPECT_EQ(NearestSearch(tree).knn_memory_bounded(qp, 20, r, 150, mindist_data_kernel, mindist_dir_kernel), 20);
}

// Slots a search does not fill keep what they held, moved back behind the results in
// their order (as recording each result in turn shifts them), in every discipline.
TEST(KnnSlotsTest, FormerContentsMoveBehindTheResults) {
    // Three objects for six slots: every search runs out of data and leaves half of the list to
    // former contents.
    SearchTree t(77, 3, 2, 256);
    const std::vector<float> q = query_record({500.0f, 500.0f}, 0.0f);
    const int k = 6;
    const auto truth = brute_force(t.objects(), mindist_data_kernel, q.data(), 2);
    for (Search s : {Search::best_first, Search::depth_first, Search::memory_bounded, Search::best_first_window, Search::depth_first_window}) {
        SCOPED_TRACE(search_name(s));
        auto res = result_list(k, 2);
        // Each slot gets its own id and coordinates, so a moved entry can be traced to where it
        // came from. None of the ids is written as kUnfilled, so the searches cannot lean on a
        // prepared list.
        for (int i = 0; i < k; ++i) {
            res[i].child = -100 - i;
            std::fill(res[i].mbr, res[i].mbr + 4, static_cast<float>(i));
        }
        run_search(t, s, q.data(), k, res.get(), kLargeHeap, mindist_data_kernel, mindist_dir_kernel);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(res[i].child, truth[i].id) << "rank " << i;
        // Three recorded results shift the list three places: slot 4 must hold what slot 1 held,
        // id -101 with coordinate 1, and the former slots 3 to 5 drop off the end.
        for (int i = 3; i < k; ++i) {
            ASSERT_EQ(res[i].child, -100 - (i - 3)) << "slot " << i;
            EXPECT_EQ(res[i].mbr[0], static_cast<float>(i - 3)) << "slot " << i;
        }
    }
}

}  // namespace
}  // namespace quillon
