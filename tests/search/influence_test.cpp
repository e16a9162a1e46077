// Influence searches against a result set, the combined k-nearest-then-influence search,
// and the ordered insertion into result lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "geometry/distance.h"
#include "geometry/kernels.h"
#include "rtree/rtree.h"
#include "tests/search/search_fixture.h"
#include "search/nearest_search.h"

namespace quillon {
namespace {

using search_testing::Discipline;
using search_testing::hb_fanout_for;
using search_testing::kNever;
using search_testing::kUnfilled;
using search_testing::query_record;
using search_testing::result_list;
using search_testing::SearchTree;
using search_testing::SimPlan;
using search_testing::simulate;

// Tests searches that look for the object with the lowest score against a set of member entries,
// where a score is the smallest kernel value over the members. Small one-node trees with a
// table-driven kernel fix the rules for zeros and ties; larger trees compare answers with a
// brute-force scan and page faults with a simulation. A combined k-nearest-then-influence search
// must match its two parts run in turn, and record_result is tested directly on a short sorted
// list. Result slots begin as kUnfilled, so that value afterwards means nothing was recorded.
constexpr int kLargeHeap = 100000;

// The choice also decides the zero rule the tests expect: best_first rejects a candidate whose
// score is 0, while the other two skip the zero values and score the candidate by the rest.
enum class Influence { best_first, depth_first, memory_bounded };

const char* influence_name(Influence s) {
    switch (s) {
        case Influence::best_first: return "bf_influence";
        case Influence::depth_first: return "df_influence";
        case Influence::memory_bounded: return "hb_influence";
    }
    // Reached only for a value outside the enumerators. Having no default case lets a compiler
    // warn when an enumerator is added without a name.
    return "?";
}

// One entry point for the three searches, so a test can loop over them. members must hold k
// entries, and may be null when k is 0; result is a single slot the caller has prepared.
void run_influence(RTree& tree, Influence s, const float* q, int k, const Entry* members, Entry* result,
                   Kernel dk, Kernel dirk, int capacity = kLargeHeap) {
    switch (s) {
        case Influence::best_first:
            // Best-first alone takes two further settings, a threshold and a count; they are fixed
            // here so that the three calls can be driven alike.
            NearestSearch(tree).influence_best_first(q, k, members, result, capacity, kNever, 30, dk, dirk);
            break;
        case Influence::depth_first:
            NearestSearch(tree).influence_depth_first(q, k, members, result, capacity, dk, dirk);
            break;
        case Influence::memory_bounded:
            NearestSearch(tree).influence_memory_bounded(q, k, members, result, capacity, dk, dirk);
            break;
    }
}

// Members and candidates carry a small integer in their first coordinate; the table kernel
// answers table[{candidate, member}] (1e20 when absent), so a test controls every value.
std::map<std::pair<int, int>, float> g_table;

// The member is the first argument but the second half of the key. The casts are exact because the
// codes are small integers. The query and dimension are ignored, so the answers depend on the
// table alone.
float table_kernel(const float* member, const float* candidate, const float*, int) {
    auto it = g_table.find({static_cast<int>(candidate[0]), static_cast<int>(member[0])});
    return it == g_table.end() ? kNever : it->second;
}

// Builds members that table_kernel can recognise: the code sits in both ends of the first
// dimension and the other coordinates are 0.
std::unique_ptr<Entry[]> members_at(const std::vector<int>& codes, int d) {
    std::unique_ptr<Entry[]> m(new Entry[codes.size()]);
    for (size_t j = 0; j < codes.size(); ++j) {
        // The array form of new leaves the entries without a dimension, so init must run before
        // mbr is written.
        m[j].init(d, nullptr);
        std::fill(m[j].mbr, m[j].mbr + 2 * d, 0.0f);
        m[j].mbr[0] = m[j].mbr[1] = static_cast<float>(codes[j]);
        // Ids from 1000 up cannot collide with the candidates' 10 to 14, so a member's id can
        // never pass for a result.
        m[j].child = 1000 + static_cast<int>(j);
    }
    return m;
}

// A tree of five points whose id equals their first coordinate, small enough to stay in one data
// node. With no directory level, the table values reach the search without any pruning by boxes.
class TableInfluenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cache comes first because the tree keeps using it through a pointer; TearDown
        // releases them in the reverse order.
        cache_ = std::make_unique<Cache>(0, 1024);
        tree_ = std::make_unique<RTree>(dir_.file("table.rt").c_str(), 1024, cache_.get(), 2);
        for (int code = 10; code <= 14; ++code)
            search_testing::insert_object(*tree_, {code, {float(code), float(code), 0.0f, 0.0f}});
        // The table is global and outlives the fixture, so it is emptied before and after each
        // test.
        g_table.clear();
    }
    void TearDown() override {
        tree_.reset();
        cache_.reset();
        g_table.clear();
    }
    // The candidates in the order the search examines them (slot order of the data root).
    std::vector<int> slot_order() {
        std::unique_ptr<RTNode> root = tree_->read_node(tree_->root);
        // Slot order equals the order of examination only while the root is a data node. A
        // directory root here would mean the five points no longer fit in one block.
        EXPECT_EQ(root->level, 0);
        std::vector<int> ids;
        for (int i = 0; i < root->entry_count; ++i) ids.push_back(root->entries[i].child);
        return ids;
    }
    // Runs one search with a fresh result slot and returns the id found, or kUnfilled. The query
    // is a dummy, as table_kernel never looks at it.
    int result_of(Influence s, int k, const Entry* members) {
        auto res = result_list(1, 2);
        const std::vector<float> q = query_record({0.0f, 0.0f}, 0.0f);
        run_influence(*tree_, s, q.data(), k, members, res.get(), table_kernel, table_kernel);
        return res[0].child;
    }

    testing_support::ScratchDir dir_;
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<RTree> tree_;
};

TEST_F(TableInfluenceTest, ZeroValuesDisqualifyInBestFirstAndAreSkippedElsewhere) {
    auto members = members_at({0, 1, 2}, 2);
    // Candidate 10 has values 0, 4 and 2. Best-first takes the 0 as its score and rejects it,
    // leaving 12 with 3; the others skip the 0 and score it 2, which beats 3. Candidates 13 and 14
    // are absent and so stay at 1e20.
    g_table = {{{10, 0}, 0}, {{10, 1}, 4}, {{10, 2}, 2},     // scores 0 (bf) or 2 (df, hb)
               {{11, 0}, 0}, {{11, 1}, 0}, {{11, 2}, 0},     // all zeros: never the result
               {{12, 0}, 5}, {{12, 1}, 3}, {{12, 2}, 6}};    // scores 3 everywhere
    EXPECT_EQ(result_of(Influence::best_first, 3, members.get()), 12);
    EXPECT_EQ(result_of(Influence::depth_first, 3, members.get()), 10);
    EXPECT_EQ(result_of(Influence::memory_bounded, 3, members.get()), 10);

    // Only all-zero candidates: nothing is recorded by any of the three.
    g_table = {{{11, 0}, 0}, {{11, 1}, 0}, {{11, 2}, 0}};
    // For best-first, candidate 11 scores 0 and is rejected; for the others no value is left and
    // it stays at the sentinel. The remaining candidates have no table entries, so the caller's
    // slot is untouched.
    for (Influence s : {Influence::best_first, Influence::depth_first, Influence::memory_bounded})
        EXPECT_EQ(result_of(s, 3, members.get()), kUnfilled) << influence_name(s);
}

TEST_F(TableInfluenceTest, TheFirstOfEqualScoresStaysAndNothingBelowTheSentinelKeepsTheCallersEntry) {
    auto members = members_at({0, 1}, 2);
    const std::vector<int> order = slot_order();
    // Two candidates share the lowest score 1, reached through different members.
    g_table = {{{13, 0}, 1}, {{13, 1}, 7}, {{14, 0}, 9}, {{14, 1}, 1}, {{12, 0}, 2}};
    // 13 and 14 both score 1, the first through member 0 and the second through member 1. The
    // expected winner is taken from the real slot order, so the test does not rely on insertions
    // keeping their order.
    int first = -1;
    for (int id : order)
        if (id == 13 || id == 14) {
            first = id;
            break;
        }
    // A later candidate must be strictly lower to replace the current one. Accepting equal scores
    // would return the second of the two.
    for (Influence s : {Influence::best_first, Influence::depth_first, Influence::memory_bounded})
        EXPECT_EQ(result_of(s, 2, members.get()), first) << influence_name(s);

    // With an empty table each value is 1e20, equal to the starting score and not below it, so
    // nothing may be recorded.
    g_table.clear();
    for (Influence s : {Influence::best_first, Influence::depth_first, Influence::memory_bounded})
        EXPECT_EQ(result_of(s, 2, members.get()), kUnfilled) << influence_name(s);
}

// ---------------------------------------------------------------------------------------------
// Multi-level trees: influence-form kernels whose directory value is a true lower bound, so a
// brute-force scan gives the answer: the distance of the candidate's point to the member's point.

float point_data_kernel(const float* member, const float* candidate, const float*, int d) {
    // Only the lower ends are read, at every second float, so both boxes are treated as points.
    // The buffers limit d to 8.
    float p[8], r[8];
    for (int i = 0; i < d; ++i) {
        p[i] = member[2 * i];
        r[i] = candidate[2 * i];
    }
    return point_dist_sq(p, r, d);
}

float point_dir_kernel(const float* member, const float* dir, const float*, int d) {
    float p[8];
    for (int i = 0; i < d; ++i) p[i] = member[2 * i];
    // The distance from a member's point to a box is at most its distance to any point inside, so
    // no candidate below a directory entry can score lower than the entry does. Pruning by this
    // value is therefore exact.
    return mindist_sq(p, dir, d);
}

// Score of one object under each discipline's zero rule, as the brute force sees it.
float score_of(const float* mbr, const Entry* members, int k, int d, Kernel kernel, bool skip_zero) {
    // Boxes are converted to the operand form the kernels expect before being scored. With k = 0
    // the loop does not run and the score stays kNever.
    const auto cand = search_testing::operand(mbr, d);
    float score = kNever;
    for (int j = 0; j < k; ++j) {
        const auto mem = search_testing::operand(members[j].mbr, d);
        const float v = kernel(mem.data(), cand.data(), nullptr, d);
        // Skipping happens per member, so one zero does not remove the candidate. Without
        // skip_zero a zero becomes the minimum, and the caller decides what that means.
        if (skip_zero && v == 0.0f) continue;
        if (v < score) score = v;
    }
    return score;
}

// The parameter is the block length, which sets the fan-out and so the depth of the tree. It is
// also added to the seed, so the two instances hold different objects.
class TreeInfluenceTest : public ::testing::TestWithParam<int> {
protected:
    static constexpr unsigned kSeed = 31337;
    void SetUp() override { t_ = std::make_unique<SearchTree>(kSeed + GetParam(), 3000, 2, GetParam()); }
    std::unique_ptr<SearchTree> t_;
};

TEST_P(TreeInfluenceTest, EachDisciplineFindsTheLowestScoreAndReadsWhatItsDisciplineReads) {
    SearchTree& t = *t_;
    const int d = t.d();
    const auto& image = t.image();
    // The memory-bounded simulation needs the fan-out for this block length and dimension, or its
    // predicted reads would not match.
    const int fanout = hb_fanout_for(t.block_length(), d);
    std::mt19937 rng(kSeed);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
    for (int qi = 0; qi < 3; ++qi) {
        const std::vector<float> q = query_record({pos(rng), pos(rng)}, 0.0f);
        for (int k : {1, 10}) {
            // The members: the k nearest objects of the query point.
            auto members = result_list(k, d);
            // The members are objects of the tree itself, so each of them has distance 0 to
            // itself. That is what brings the zero rules into play below.
            ASSERT_EQ(NearestSearch(t.tree()).knn_best_first(q.data(), k, members.get(), kLargeHeap, kNever, 30,
                                                             mindist_data_kernel, mindist_dir_kernel),
                      k);
            for (Influence s : {Influence::best_first, Influence::depth_first, Influence::memory_bounded}) {
                SCOPED_TRACE(std::string(influence_name(s)) + " seed " + std::to_string(kSeed) + " query " +
                             std::to_string(qi) + " k " + std::to_string(k));
                const bool bf = s == Influence::best_first;
                // Brute force: the lowest admissible score and every object that reaches it (the two
                // closest members tie under the skipping rule; the search keeps whichever it meets first).
                float truth = kNever;
                std::vector<int> truth_ids;
                for (const auto& o : t.objects()) {
                    // For k = 1 the skipping rule leaves the lone member at kNever; for k = 10 a
                    // member can win through its distance to another member.
                    const float sc = score_of(o.mbr.data(), members.get(), k, d, point_data_kernel, !bf);
                    // Best-first rejects candidates on a member's point, so its answer is the
                    // nearest object with a score above 0.
                    if (bf && sc == 0.0f) continue;
                    // After a strictly lower score the list is cleared and the equality test below
                    // adds the new object. Scores 5, 3, 3 leave truth at 3 with the last two ids.
                    if (sc < truth) {
                        truth = sc;
                        truth_ids.clear();
                    }
                    if (sc == truth) truth_ids.push_back(o.id);
                }
                SimPlan plan;
                plan.discipline = bf ? Discipline::best_first : (s == Influence::depth_first ? Discipline::depth_first : Discipline::memory_bounded);
                // One result is sought, whatever the number of members; the member count enters
                // through the value function instead.
                plan.k = 1;
                plan.reject_zero = bf;
                plan.hb_capacity = kLargeHeap;
                plan.hb_fanout = fanout;
                const Entry* m = members.get();
                plan.value = [&, m](const float* mbr, int level) {
                    // The zero rule applies to data entries alone. A directory box around a member
                    // has value 0 and must still be opened; skipping that 0 would raise its bound
                    // above the scores of objects inside.
                    return level == 0 ? score_of(mbr, m, k, d, point_data_kernel, !bf)
                                      : score_of(mbr, m, k, d, point_dir_kernel, false);
                };
                const auto sim = simulate(image, t.tree().root, d, plan);

                auto res = result_list(1, d);
                // Taken after the member search so that its page faults are not charged to the
                // influence search.
                const int before = t.cache().page_faults();
                run_influence(t.tree(), s, q.data(), k, members.get(), res.get(), point_data_kernel,
                              point_dir_kernel);
                const int io = t.cache().page_faults() - before;
                ASSERT_NE(res[0].child, kUnfilled);
                // The score is recomputed from the returned rectangle, which checks that the box
                // belongs to the answer; the next check does the same for the id.
                EXPECT_EQ(score_of(res[0].mbr, members.get(), k, d, point_data_kernel, !bf), truth);
                EXPECT_NE(std::find(truth_ids.begin(), truth_ids.end(), res[0].child), truth_ids.end());
                // The count must equal the simulated one exactly, so a search that finds the right
                // object with one unneeded read still fails.
                EXPECT_EQ(io, sim.reads);
            }
        }
    }
}

TEST_P(TreeInfluenceTest, NoMembersReadOnlyTheRoot) {
    SearchTree& t = *t_;
    // The test needs a directory root. With a data root, one page fault would be the cost of any
    // search and prove nothing.
    ASSERT_GT(t.image().at(t.tree().root).level, 0);
    const std::vector<float> q = query_record({500.0f, 500.0f}, 0.0f, 1.0f, 1.0f);
    for (Influence s : {Influence::best_first, Influence::depth_first, Influence::memory_bounded}) {
        auto res = result_list(1, 2);
        const int before = t.cache().page_faults();
        // Without members no entry can score below kNever, so no child is worth opening and one
        // read remains, the root's. The null member list must not be touched.
        run_influence(t.tree(), s, q.data(), 0, nullptr, res.get(), influence_data_kernel, influence_dir_kernel);
        EXPECT_EQ(t.cache().page_faults() - before, 1) << influence_name(s);
        EXPECT_EQ(res[0].child, kUnfilled) << influence_name(s);
    }
}

// Runs the two searches separately and then combined with the same settings, and requires equal
// page faults and the same result id. The combined search chooses its kernels itself, so it must
// use the same four as the separate calls.
TEST_P(TreeInfluenceTest, CombinedSearchCostsTheSumOfItsTwoSearches) {
    SearchTree& t = *t_;
    RTree& tree = t.tree();
    std::mt19937 rng(kSeed + 9);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f), vel(-5.0f, 5.0f);
    for (int qi = 0; qi < 3; ++qi) {
        const float vx = vel(rng), vy = vel(rng);
        std::vector<float> q = query_record({pos(rng), pos(rng)}, 0.0f);
        // The first four floats hold the position and the next four the velocity, two per
        // dimension with equal ends. The same record serves both searches.
        q[4] = q[5] = vx;  // a moving query point for the influence kernels
        q[6] = q[7] = vy;
        for (int k : {1, 10}) {
            // A heap of 4 is far too small for these trees at ease, so the comparison also covers
            // searches whose heap is under pressure. Both sides get the same capacity, or their
            // reads could differ.
            for (int capacity : {kLargeHeap, 4}) {
                SCOPED_TRACE("seed " + std::to_string(kSeed) + " query " + std::to_string(qi) + " k " +
                             std::to_string(k) + " capacity " + std::to_string(capacity));
                auto members = result_list(k, 2);
                auto expected = result_list(1, 2);
                int before = t.cache().page_faults();
                NearestSearch(tree).knn_best_first(q.data(), k, members.get(), capacity, kNever, 3, mindist_data_kernel,
                                                   mindist_dir_kernel);
                NearestSearch(tree).influence_best_first(q.data(), k, members.get(), expected.get(), capacity, kNever,
                                                         3, influence_data_kernel, influence_dir_kernel);
                // Taken before the combined search resets the baseline, so it holds the reads of
                // the two separate searches together.
                const int separate = t.cache().page_faults() - before;

                auto combined = result_list(1, 2);
                before = t.cache().page_faults();
                NearestSearch(tree).knn_then_influence(q.data(), k, combined.get(), capacity, kNever, 3);
                EXPECT_EQ(t.cache().page_faults() - before, separate);
                // Both may be kUnfilled when no object influences the result; the two ways must
                // then agree on that too.
                EXPECT_EQ(combined[0].child, expected[0].child);
            }
        }
    }
}

// 1024 and 256 give the same tests a wide, shallow tree and a narrower, deeper one.
INSTANTIATE_TEST_SUITE_P(BlockLengths, TreeInfluenceTest, ::testing::Values(1024, 256));

TEST(KnnInfluenceTest, FewerObjectsThanKMakeEveryObjectAMemberAndNoneTheResult) {
    SearchTree t(12, 8, 2, 1024);
    auto res = result_list(1, 2);
    const std::vector<float> q = query_record({500.0f, 500.0f}, 0.0f, 1.0f, -2.0f);
    // Eight objects leave 12 of the 20 member places without an object. The search must cope with
    // the short list and not take a leftover place for a member or a result.
    NearestSearch(t.tree()).knn_then_influence(q.data(), 20, res.get(), 100, kNever, 30);
    EXPECT_EQ(res[0].child, kUnfilled);
}

// ---------------------------------------------------------------------------------------------
// record_result: the ordered insertion into a result list.

class RecordResultTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = std::make_unique<Cache>(0, 1024);
        tree_ = std::make_unique<RTree>(dir_.file("u.rt").c_str(), 1024, cache_.get(), 2);
        results_ = result_list(3, 2);
        // Ids 100, 101 and 102 stand for entries already recorded, one for each value in best_, so
        // shifts can be followed by id.
        for (int i = 0; i < 3; ++i) results_[i].child = 100 + i;
    }
    void TearDown() override {
        tree_.reset();
        cache_.reset();
    }
    testing_support::ScratchDir dir_;
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<RTree> tree_;
    std::unique_ptr<Entry[]> results_;
    // Parallel to results_ and ascending: best_[i] is the value of results_[i]. record_result has
    // to move both together. Each test starts from these values, because the fixture object is
    // made anew.
    float best_[3] = {1.0f, 3.0f, 5.0f};
};

TEST_F(RecordResultTest, PlacesBehindEqualValuesAndDropsTheLast) {
    Entry e(2, nullptr);
    e.child = 7;
    // The first coordinate differs from the rest, so the later check shows that the rectangle was
    // recorded along with the id.
    e.mbr[0] = 1.5f;
    e.mbr[1] = e.mbr[2] = e.mbr[3] = 2.0f;
    // Into 1, 3, 5 the value 3 goes behind the equal 3, at slot 2, and pushes out 5 with entry
    // 102. The return value is the slot used.
    EXPECT_EQ(record_result(e, 3.0f, results_.get(), best_, 3), 2);
    EXPECT_EQ(results_[0].child, 100);
    EXPECT_EQ(results_[1].child, 101);
    EXPECT_EQ(results_[2].child, 7);
    EXPECT_EQ(results_[2].mbr[0], 1.5f);
    EXPECT_EQ(best_[2], 3.0f);

    e.child = 8;
    // 0.5 is lower than all three, so it takes slot 0, entries 100 and 101 move down one, and
    // entry 7, recorded just before, falls off the end.
    EXPECT_EQ(record_result(e, 0.5f, results_.get(), best_, 3), 0);
    const int children[] = {8, 100, 101};
    const float values[] = {0.5f, 1.0f, 3.0f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results_[i].child, children[i]);
        EXPECT_EQ(best_[i], values[i]);
    }
}

using UpdateRsltFailureTest = RecordResultTest;

// 5 equals the last value and does not beat it, so there is no slot to take. Callers must compare
// with the last value first, since the call raises an error instead of leaving the list as it is.
TEST_F(UpdateRsltFailureTest, AValueThatBeatsNoSlotIsRefused) {
    Entry e(2, nullptr);
    EXPECT_TRUE(testing_support::throws_error([&] { record_result(e, 5.0f, results_.get(), best_, 3); },
                                              ErrorKind::inconsistent, "^Error in update_rslt\n$"));
}

}  // namespace
}  // namespace quillon
