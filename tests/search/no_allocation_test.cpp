// The nearest-neighbour searches allocate nothing once warmed up: many queries on one
// open tree behind a cache, counted with a replaced global operator new (this file is an
// executable of its own, so the replacement reaches no other test).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "search/distance_browser.h"
#include "search/nearest_search.h"
#include "search/spatial_join.h"
#include "search_fixture.h"
#include "support/allocation_counter.h"

namespace quillon {
namespace {

using search_testing::kNever;
using search_testing::query_record;
using search_testing::result_list;
using search_testing::SearchTree;

constexpr int kQueries = 40;

struct SearchCase {
    const char* name;
    // One query from the record q (4*d floats) for k results into res (k slots).
    std::function<void(NearestSearch& search, const float* q, int k, Entry* res)> run;
};

std::vector<SearchCase> search_cases() {
    return {
        {"bf_knn",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.knn_best_first(q, k, r, 1000, kNever, 30, mindist_data_kernel, mindist_dir_kernel);
         }},
        // A small memory part makes the best-first heap spill into its overflow list.
        {"bf_knn spilling",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.knn_best_first(q, k, r, 4, kNever, 3, mindist_data_kernel, mindist_dir_kernel);
         }},
        {"df_knn", [](NearestSearch& s, const float* q, int k,
                      Entry* r) { s.knn_depth_first(q, k, r, 1000, mindist_data_kernel, mindist_dir_kernel); }},
        {"hb_knn", [](NearestSearch& s, const float* q, int k,
                      Entry* r) { s.knn_memory_bounded(q, k, r, 1000, mindist_data_kernel, mindist_dir_kernel); }},
        {"bf_knn_window",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.knn_then_drain_best_first(q, k, r, 1000, kNever, 30, window_data_kernel, window_dir_kernel);
         }},
        {"df_knn_window",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.knn_then_drain_depth_first(q, k, r, 1000, window_data_kernel, window_dir_kernel);
         }},
        // The k slots hold the members (the k nearest of the first query); the result goes behind them.
        {"bf_influence",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.influence_best_first(q, k, r, r + k, 1000, kNever, 30, influence_data_kernel, influence_dir_kernel);
         }},
        {"df_influence",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.influence_depth_first(q, k, r, r + k, 1000, influence_data_kernel, influence_dir_kernel);
         }},
        {"hb_influence",
         [](NearestSearch& s, const float* q, int k, Entry* r) {
             s.influence_memory_bounded(q, k, r, r + k, 1000, influence_data_kernel, influence_dir_kernel);
         }},
        {"knn_influence",
         [](NearestSearch& s, const float* q, int k, Entry* r) { s.knn_then_influence(q, k, r, 1000, kNever, 30); }},
    };
}

class NoAllocationTest : public ::testing::TestWithParam<int> {
protected:
    // Small blocks make a deep tree; the cache holds part of it, so some reads miss.
    void SetUp() override { t_ = std::make_unique<SearchTree>(20261222, 3000, 2, GetParam(), 4.0f, 8); }

    std::vector<std::vector<float>> queries() const {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
        std::vector<std::vector<float>> out;
        for (int i = 0; i < kQueries; ++i) out.push_back(query_record({pos(rng), pos(rng)}, 15.0f, 0.5f, 1.0f));
        return out;
    }

    std::unique_ptr<SearchTree> t_;
};

TEST_P(NoAllocationTest, QueriesAfterTheFirstAllocateNothing) {
    // One search object for every query: it keeps its buffers from one to the next.
    NearestSearch search(t_->tree());
    const std::vector<std::vector<float>> qs = queries();
    for (const SearchCase& c : search_cases()) {
        for (int k : {1, 20}) {
            SCOPED_TRACE(std::string(c.name) + ", k = " + std::to_string(k));
            // Room for k results, or for k members and the influence searches' result behind them.
            std::unique_ptr<Entry[]> res = result_list(k + 1, t_->d());
            search.knn_best_first(qs[0].data(), k, res.get(), 1000, kNever, 30, mindist_data_kernel,
                                  mindist_dir_kernel);
            // The first pass grows what the searches keep to its largest size; the second
            // pass repeats the same queries, so nothing may grow any more.
            for (const std::vector<float>& q : qs) c.run(search, q.data(), k, res.get());
            const int faults = t_->cache().page_faults();
            allocation_counter::Scope counted;
            for (const std::vector<float>& q : qs) c.run(search, q.data(), k, res.get());
            const long allocations = counted.count();
            EXPECT_EQ(allocations, 0);
            EXPECT_GT(t_->cache().page_faults(), faults) << "the queries must read nodes past the cache";
        }
    }
}

TEST_P(NoAllocationTest, BrowsingAfterTheFirstQueryAllocatesNothing) {
    const std::vector<std::vector<float>> qs = queries();
    const float first[2] = {qs[0][0], qs[0][2]};
    DistanceBrowser browser(t_->tree(), first);
    auto browse = [&](int k) {
        for (const std::vector<float>& q : qs) {
            const float p[2] = {q[0], q[2]};
            browser.restart_at_point(p);
            for (int i = 0; i < k && browser.next() != nullptr; ++i) {
            }
        }
    };
    for (int k : {1, 20}) {
        SCOPED_TRACE("k = " + std::to_string(k));
        browse(k);
        allocation_counter::Scope counted;
        browse(k);
        const long allocations = counted.count();
        EXPECT_EQ(allocations, 0);
    }
}

// A join allocates its buffers by the trees' heights and capacities once; again on the
// same trees (plain, within a distance, and the self-join) it allocates nothing.
TEST_P(NoAllocationTest, JoinAfterTheFirstAllocatesNothing) {
    SearchTree other(20261225, 2000, 2, GetParam(), 6.0f, 8);
    RTree& a = t_->tree();
    RTree& b = other.tree();
    long long sum = 0;
    auto visit = [&sum](int ia, const float*, int ib, const float*) { sum += ia ^ ib; };
    JoinOptions within;
    within.within = 3.0;
    SpatialJoin join;
    auto all = [&] {
        return join.run(a, b, {}, visit).pairs + join.run(b, a, within, visit).pairs + join.run(a, a, {}, visit).pairs;
    };
    const long long pairs = all();
    const int faults = t_->cache().page_faults();
    allocation_counter::Scope counted;
    EXPECT_EQ(all(), pairs);
    const long allocations = counted.count();
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(pairs, 500);
    EXPECT_GT(t_->cache().page_faults(), faults) << "the joins must read nodes past the cache";
}

INSTANTIATE_TEST_SUITE_P(BlockLengths, NoAllocationTest, ::testing::Values(256, 1024));

}  // namespace
}  // namespace quillon
