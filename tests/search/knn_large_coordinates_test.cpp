// k-nearest searches with the point kernels on data whose squared distances lie far
// above 1e20: every discipline must return the true nearest objects, checked against a
// brute force in double precision, and the best-first heap must reach every pending
// subtree however far its threshold lies below the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry/kernels.h"
#include "rtree/rtree.h"
#include "tests/search/search_fixture.h"
#include "search/nearest_search.h"

namespace quillon {
namespace {

using search_testing::insert_object;
using search_testing::kNever;
using search_testing::kUnfilled;
using search_testing::Object;
using search_testing::query_record;
using search_testing::result_list;

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Squared minimum distance in double precision from the point to the MBR.
double exact_distance(const std::vector<float>& point, const float* mbr) {
    double sum = 0.0;
    for (size_t i = 0; i < point.size(); ++i) {
        const double x = point[i], low = mbr[2 * i], high = mbr[2 * i + 1];
        const double gap = x < low ? low - x : (x > high ? x - high : 0.0);
        sum += gap * gap;
    }
    return sum;
}

struct DataSet {
    const char* name;
    int d;
    int block_length;
    int n;
    float space;  // coordinates in [0, space) before scaling
    float scale;
};

void PrintTo(const DataSet& ds, std::ostream* os) { *os << ds.name; }

// A tree of n small rectangles behind a cache that counts every read.
class LargeTree {
public:
    explicit LargeTree(const DataSet& ds) : d_(ds.d), cache_(0, ds.block_length) {
        std::mt19937 rng(4242);
        std::uniform_real_distribution<float> pos(0.0f, ds.space), side(0.0f, ds.space / 1000);
        tree_ = std::make_unique<RTree>(dir_.file("large.rt").c_str(), ds.block_length, &cache_, ds.d);
        for (int i = 0; i < ds.n; ++i) {
            Object o{i + 1, std::vector<float>(2 * ds.d)};
            for (int k = 0; k < ds.d; ++k) {
                const float low = pos(rng);
                o.mbr[2 * k] = low * ds.scale;
                o.mbr[2 * k + 1] = (low + side(rng)) * ds.scale;
            }
            insert_object(*tree_, o);
            objects_.push_back(std::move(o));
        }
    }
    ~LargeTree() { tree_.reset(); }

    RTree& tree() { return *tree_; }
    Cache& cache() { return cache_; }
    int d() const { return d_; }
    const std::vector<Object>& objects() const { return objects_; }

    // The exact distances of all objects from the point, ascending.
    std::vector<double> truth(const std::vector<float>& point) const {
        std::vector<double> all;
        for (const Object& o : objects_) all.push_back(exact_distance(point, o.mbr.data()));
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    testing_support::ScratchDir dir_;
    int d_;
    Cache cache_;
    std::unique_ptr<RTree> tree_;
    std::vector<Object> objects_;
};

// One way to run a point query: the discipline and its heap.
struct Run {
    const char* name;
    int capacity;
    float threshold;  // best-first searches only
    float page_entries;
};

enum class Kind { bf, df, hb, bf_window, df_window };
struct Search {
    Kind kind;
    Run run;
};

const Search kSearches[] = {
    {Kind::bf, {"bf_knn", 1000, 1e20f, 30.0f}},
    // Two slots and a threshold raised 1e20 at a time: the keys lie far above it.
    {Kind::bf, {"bf_knn spilling", 2, 1e20f, 3.0f}},
    {Kind::bf, {"bf_knn unbounded threshold", 2, kInfinity, 3.0f}},
    {Kind::df, {"df_knn", 100000, 0.0f, 0.0f}},
    {Kind::hb, {"hb_knn", 100000, 0.0f, 0.0f}},
    {Kind::bf_window, {"bf_knn_window spilling", 2, 1e20f, 3.0f}},
    {Kind::df_window, {"df_knn_window", 100000, 0.0f, 0.0f}},
};

void run_search(RTree& tree, const Search& s, const float* q, int k, Entry* res) {
    const Run& r = s.run;
    switch (s.kind) {
        case Kind::bf:
            NearestSearch(tree).knn_best_first(q, k, res, r.capacity, r.threshold, r.page_entries, mindist_data_kernel,
                                               mindist_dir_kernel);
            break;
        case Kind::df:
            NearestSearch(tree).knn_depth_first(q, k, res, r.capacity, mindist_data_kernel, mindist_dir_kernel);
            break;
        case Kind::hb:
            NearestSearch(tree).knn_memory_bounded(q, k, res, r.capacity, mindist_data_kernel, mindist_dir_kernel);
            break;
        case Kind::bf_window:
            NearestSearch(tree).knn_then_drain_best_first(q, k, res, r.capacity, r.threshold, r.page_entries,
                                                          mindist_data_kernel, mindist_dir_kernel);
            break;
        case Kind::df_window:
            NearestSearch(tree).knn_then_drain_depth_first(q, k, res, r.capacity, mindist_data_kernel,
                                                           mindist_dir_kernel);
            break;
    }
}

// The filled slots: distinct stored objects, as many as the tree can give.
std::vector<int> filled_ids(const Entry* res, int k) {
    std::vector<int> ids;
    for (int i = 0; i < k && res[i].child != kUnfilled; ++i) ids.push_back(res[i].child);
    return ids;
}

class LargeCoordinateKnn : public ::testing::TestWithParam<DataSet> {};

TEST_P(LargeCoordinateKnn, EveryDisciplineFindsTheTrueNearestObjects) {
    const DataSet& ds = GetParam();
    LargeTree t(ds);
    const int d = t.d();
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(-0.2f * ds.space, 1.2f * ds.space);
    for (int qi = 0; qi < 5; ++qi) {
        // First a point beside the data, where every object used to seem infinitely far,
        // then random points in and around the data.
        std::vector<float> point(d, -0.5f * ds.space * ds.scale);
        if (qi > 0)
            for (float& x : point) x = pos(rng) * ds.scale;
        const std::vector<double> truth = t.truth(point);
        ASSERT_GT(qi == 0 ? truth.front() : truth.back(), 1e20) << "the data must take distances past 1e20";
        const std::vector<float> q = query_record(point, 0.0f);
        for (int k : {1, 10, ds.n + 3}) {
            const int expect = std::min(k, ds.n);
            for (const Search& s : kSearches) {
                SCOPED_TRACE(testing::Message() << s.run.name << " query " << qi << " k " << k);
                auto res = result_list(k, d);
                run_search(t.tree(), s, q.data(), k, res.get());
                const std::vector<int> ids = filled_ids(res.get(), k);
                ASSERT_EQ(static_cast<int>(ids.size()), expect);
                EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size()) << "an object returned twice";
                for (int i = 0; i < expect; ++i) {
                    // Ranks agree up to the float rounding of the distances.
                    const double got = exact_distance(point, res[i].mbr);
                    ASSERT_NEAR(got, truth[i], 1e-6 * truth[i]) << "rank " << i;
                }
            }
        }
    }
}

// Distances beyond the float range all saturate at the largest float: the objects tie,
// but every one of them can still be found.
TEST_P(LargeCoordinateKnn, SaturatedDistancesStillFillEveryResultSlot) {
    const DataSet& ds = GetParam();
    LargeTree t(ds);
    const int d = t.d();
    const std::vector<float> point(d, -3e38f);
    const std::vector<float> q = query_record(point, 0.0f);
    for (int k : {1, 7}) {
        for (const Search& s : kSearches) {
            SCOPED_TRACE(testing::Message() << s.run.name << " k " << k);
            auto res = result_list(k, d);
            run_search(t.tree(), s, q.data(), k, res.get());
            const std::vector<int> ids = filled_ids(res.get(), k);
            EXPECT_EQ(static_cast<int>(ids.size()), k);
            EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ScaledData, LargeCoordinateKnn,
    ::testing::Values(DataSet{"two_d_1e12", 2, 256, 1500, 10000.0f, 1e8f},
                      DataSet{"two_d_1e18", 2, 512, 1500, 1000.0f, 1e15f},
                      DataSet{"six_d_1e13", 6, 512, 800, 10000.0f, 1e9f}),
    [](const ::testing::TestParamInfo<DataSet>& info) { return std::string(info.param.name); });

// The moving-window pair keeps 1e20 as "never" at any coordinates: a stationary window
// that no object meets yields no result, and no pending subtree is read beyond the root.
TEST(LargeCoordinateWindowKnn, NeverStaysNever) {
    LargeTree t(DataSet{"two_d", 2, 256, 600, 10000.0f, 1e8f});
    const std::vector<float> q = query_record({-5e12f, -5e12f}, 1e9f);
    auto res = result_list(3, 2);
    const int before = t.cache().page_faults();
    const int filled = NearestSearch(t.tree()).knn_best_first(q.data(), 3, res.get(), 1000, kNever, 30.0f,
                                                              window_data_kernel, window_dir_kernel);
    EXPECT_EQ(filled, 0);
    EXPECT_EQ(filled_ids(res.get(), 3), std::vector<int>{});
    EXPECT_EQ(t.cache().page_faults() - before, 1);
}

}  // namespace
}  // namespace quillon
