// Distance browsing: every object, nearest first, exactly as the best-first k-NN search
// ranks them and reading no more nodes; and k-NN on packed trees against brute force.
#include <gtest/gtest.h>

#include "containers/heap.h"
#include "search/distance_browser.h"
#include "search_fixture.h"
#include "search/nearest_search.h"

namespace quillon {
namespace {

using namespace search_testing;
using testing_support::ScratchDir;
using testing_support::throws_error;

// Checks incremental nearest-neighbour browsing and k-NN on packed trees against independent
// answers. Most tests build a tree, draw query points, pull neighbours from a DistanceBrowser one
// next() at a time and compare ids, distances and page faults with a brute-force ranking or a
// best-first k-NN search. Page faults are read from the tree's cache as differences around a call,
// so whatever shares that cache must be kept outside the measured span. Other tests fix the tie
// order, restarting, distances beyond 1e20 and the error from a damaged leaf.
constexpr int kLargeHeap = 5000;

// Coordinates are drawn from 50 below 0 to 50 above 1000, so a query can also fall outside a data
// space of 0 to 1000, where no rectangle contains it.
std::vector<float> random_point(std::mt19937& rng, int d) {
    std::uniform_real_distribution<float> pos(-50.0f, 1050.0f);
    std::vector<float> p(d);
    for (float& x : p) x = pos(rng);
    return p;
}

// The first k of a best-first k-NN search from the resting point p, and its page faults.
std::vector<int> bf_first(RTree& tree, Cache& cache, const std::vector<float>& p, int k, int& faults) {
    // The query record and result list are prepared before the counter is read, so faults covers
    // the search alone. The returned vector is shorter than k when the search fills fewer slots.
    const int d = tree.dimension;
    const std::vector<float> q = query_record(p, 0.0f);
    auto res = result_list(k, d);
    const int before = cache.page_faults();
    // kUnboundedHeapThreshold stands where other calls here pass 1e20, which matters to the test
    // whose squared distances exceed 1e20.
    const int filled = NearestSearch(tree).knn_best_first(q.data(), k, res.get(), kLargeHeap, kUnboundedHeapThreshold,
                                                          30.0f, mindist_data_kernel, mindist_dir_kernel);
    faults = cache.page_faults() - before;
    std::vector<int> ids;
    for (int i = 0; i < filled; ++i) ids.push_back(res[i].child);
    return ids;
}

// One tree shape to test. The d and n fields also feed the random seeds, so changing them changes
// the data and the query points as well as the size.
struct TreeCase {
    int block_length;
    int d;
    int n;
    float max_side;  // 0: points; above: rectangles, which tie at distance 0 around a point inside them
};

// The mix covers one, two and three dimensions, and points as well as rectangles up to 80 on a
// side. Large sides make many objects tie at distance 0; small blocks give more nodes for the same
// n.
const TreeCase kTrees[] = {{256, 2, 400, 0.0f}, {256, 2, 400, 60.0f}, {1024, 2, 1500, 10.0f},
                           {256, 3, 300, 80.0f}, {128, 1, 200, 5.0f}};

// Order is checked while browsing and completeness afterwards. Sorting both lists by id at the end
// removes the order of ties, which brute force need not share with the browser.
TEST(DistanceBrowser, ReturnsEveryObjectOnceInNonDecreasingDistance) {
    for (const TreeCase& c : kTrees) {
        SCOPED_TRACE("block " + std::to_string(c.block_length) + " d " + std::to_string(c.d) + " side " +
                     std::to_string(c.max_side));
        SearchTree t(c.n + c.d, c.n, c.d, c.block_length, c.max_side);
        std::mt19937 rng(c.n);
        for (int qi = 0; qi < 3; ++qi) {
            const std::vector<float> p = random_point(rng, c.d);
            const std::vector<float> q = query_record(p, 0.0f);
            // The same kernel that gives the browser's expected distances scores the objects here,
            // so the values can be compared for exact float equality further down.
            std::vector<Ranked> truth = brute_force(t.objects(), mindist_data_kernel, q.data(), c.d);
            DistanceBrowser browser(t.tree(), p.data());
            std::vector<Ranked> got;
            for (const DistanceBrowser::Neighbour* nb = browser.next(); nb != nullptr; nb = browser.next()) {
                const Object& o = t.object(nb->id);
                // The neighbour's rectangle must be bit-equal in value to the object's, which ties
                // the returned id to the right box and not just to a plausible distance.
                ASSERT_TRUE(std::equal(o.mbr.begin(), o.mbr.end(), nb->mbr)) << "object " << nb->id;
                if (!got.empty()) {
                    // Less-or-equal, because neighbours at the same distance are legal in
                    // succession, as with several rectangles around the query point.
                    ASSERT_LE(got.back().value, nb->distance) << "after object " << got.back().id;
                }
                got.push_back({nb->distance, nb->id});
            }
            EXPECT_EQ(browser.next(), nullptr);  // stays at the end
            auto by_id = [](const Ranked& a, const Ranked& b) { return a.id < b.id; };
            std::sort(got.begin(), got.end(), by_id);
            std::sort(truth.begin(), truth.end(), by_id);
            // Equal sizes must hold before the loop indexes both lists. Together with the id
            // comparison this rules out an object returned twice in place of another.
            ASSERT_EQ(got.size(), truth.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].id, truth[i].id);
                EXPECT_EQ(got[i].value, truth[i].value) << "object " << got[i].id;
            }
        }
    }
}

// One browser advances through the tree while a fresh k-NN search runs for each tested k. The
// browser's running total of reads must never exceed what the single search of that k costs, so
// browsing is as good as knowing k beforehand.
TEST(DistanceBrowser, FirstKAreTheBestFirstSearchsKAndCostNoMoreReads) {
    for (const TreeCase& c : kTrees) {
        SCOPED_TRACE("block " + std::to_string(c.block_length) + " d " + std::to_string(c.d) + " side " +
                     std::to_string(c.max_side));
        SearchTree t(c.n * 3 + c.d, c.n, c.d, c.block_length, c.max_side);  // a 0-block cache: every read counts
        std::mt19937 rng(c.n + 1);
        for (int qi = 0; qi < 2; ++qi) {
            const std::vector<float> p = random_point(rng, c.d);
            DistanceBrowser browser(t.tree(), p.data());
            std::vector<int> browsed;
            // Both kinds of search share one cache and one counter, so the browser's cost is
            // summed from differences around its own next() calls.
            int browse_reads = 0;  // the browser's own, between the k-NN searches' reads
            // Every k up to 200, then every 25th: a k-NN search of large k costs k per record.
            for (int k = 1; k <= c.n; k += k < 200 ? 1 : 25) {
                // Tops the browsed list up to k instead of starting again. Going from k = 200 to
                // 225 takes 25 more calls, going from 7 to 8 takes one.
                while (static_cast<int>(browsed.size()) < k) {
                    const int before = t.cache().page_faults();
                    const DistanceBrowser::Neighbour* nb = browser.next();
                    browse_reads += t.cache().page_faults() - before;
                    ASSERT_NE(nb, nullptr);
                    browsed.push_back(nb->id);
                }
                int knn_reads = 0;
                const std::vector<int> knn = bf_first(t.tree(), t.cache(), p, k, knn_reads);
                // Compares whole id sequences, so objects at equal distance must also come out in
                // the same order from both searches, not merely as the same set.
                ASSERT_EQ(browsed, knn) << "query " << qi << " k " << k;
                ASSERT_LE(browse_reads, knn_reads) << "query " << qi << " k " << k;
            }
            while (static_cast<int>(browsed.size()) < c.n) ASSERT_NE(browser.next(), nullptr);
            // For the listed sizes the steps of k land on n itself: with n = 400 they run 199,
            // 200, 225 and on to 400. By now all objects have been browsed and the next call must
            // report the end.
            EXPECT_EQ(browser.next(), nullptr);
        }
    }
}

TEST(DistanceBrowser, ReadsOnlyWhenAskedAndStartsOverCleanly) {
    SearchTree t(5, 600, 2, 256, 20.0f);
    const std::vector<float> p = {500.0f, 500.0f};
    // Building the tree may have cost page faults, so this baseline is taken before the browser is
    // constructed.
    const int built = t.cache().page_faults();
    DistanceBrowser browser(t.tree(), p.data());
    EXPECT_EQ(t.cache().page_faults(), built);  // nothing read before the first call
    std::vector<int> first;
    for (int i = 0; i < 30; ++i) first.push_back(browser.next()->id);
    const int after = t.cache().page_faults();
    EXPECT_GT(after, built);
    EXPECT_EQ(t.cache().page_faults(), after);  // stopping costs nothing

    const std::vector<float> other = {10.0f, 990.0f};
    // After the restart the used browser must run in lockstep with a new one at the same point.
    // Anything left in it from the first 30 neighbours would show as a differing id.
    browser.restart_at_point(other.data());
    DistanceBrowser fresh(t.tree(), other.data());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(browser.next()->id, fresh.next()->id) << i;

    // Going back to the first point must repeat the first 30 ids exactly, so a restart also leaves
    // no trace after an intermediate point.
    browser.restart_at_point(p.data());
    for (int i = 0; i < 30; ++i) ASSERT_EQ(browser.next()->id, first[i]) << i;
}

TEST(DistanceBrowser, AnObjectComesOutBeforeASubtreeOfTheSameDistance) {
    // Two leaves of four rectangles (block 128: at most 4 entries), all around the point.
    std::vector<float> mbrs;
    std::vector<int> ids;
    for (int i = 0; i < 4; ++i) {
        // Rectangles are stored as low x, high x, low y, high y. These span x from i to 10 with i
        // at most 3, and y from 0 to 10, so each contains (5, 5).
        mbrs.insert(mbrs.end(), {static_cast<float>(i), 10.0f, 0.0f, 10.0f});
        ids.push_back(i + 1);
    }
    for (int i = 0; i < 4; ++i) {
        // These start at x = 4 and reach 20 or more, so they contain (5, 5) too. Their centres lie
        // at x = 12 to 13.5 against 5 to 6.5 for the first group, which keeps the two groups in
        // separate leaves.
        mbrs.insert(mbrs.end(), {4.0f, 20.0f + i, 0.0f, 10.0f});
        ids.push_back(i + 5);
    }
    ScratchDir dir;
    Cache cache(0, 128);
    RTree tree(dir.file("t").c_str(), 128, &cache, 2);
    tree.pack(mbrs.data(), ids.data(), 8, PackMethod::str);
    // The fault counts below depend on this shape: one root above two leaves, both at distance 0
    // from the point.
    ASSERT_EQ(tree.data_node_count, 2);
    const float p[2] = {5.0f, 5.0f};
    DistanceBrowser browser(tree, p);
    for (int id = 1; id <= 4; ++id) {
        const DistanceBrowser::Neighbour* nb = browser.next();
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(nb->id, id);  // equal distances in the order met: slot order
        EXPECT_EQ(nb->distance, 0.0f);
        // With a cache of 0 blocks each node read is a fault. If the second leaf, also at distance
        // 0, were opened before the waiting objects, the count would be 3 already. No baseline is
        // subtracted, so packing must add no faults either.
        EXPECT_EQ(cache.page_faults(), 2) << "the root and the first leaf only";
    }
    // The first leaf's four objects are used up, so this call has to open the second leaf, and the
    // count rises from 2 to 3.
    EXPECT_EQ(browser.next()->id, 5);
    EXPECT_EQ(cache.page_faults(), 3);
}

TEST(DistanceBrowser, EmptyTreeAndDataNodeRoot) {
    ScratchDir dir;
    Cache cache(0, 256);
    RTree tree(dir.file("t").c_str(), 256, &cache, 2);
    // Lets go of the root held in memory so that the browser must fetch it through the cache;
    // otherwise the single expected fault would not occur.
    tree.release_root();
    const float p[2] = {1.0f, 1.0f};
    DistanceBrowser empty(tree, p);
    EXPECT_EQ(empty.next(), nullptr);
    EXPECT_EQ(cache.page_faults(), 1);  // the empty root

    for (const Object& o : random_objects(3, 5, 2, 1.0f)) insert_object(tree, o);
    // The insertions can leave the root loaded again, so it is released before the baseline is
    // taken.
    tree.release_root();
    const int before = cache.page_faults();
    DistanceBrowser one(tree, p);
    int n = 0;
    while (one.next() != nullptr) ++n;
    EXPECT_EQ(n, 5);
    // Five entries fit in one node of this block size, so the root is a data node. One read serves
    // all five neighbours and the final null.
    EXPECT_EQ(cache.page_faults() - before, 1);
}

// Uses the window kernels in place of the distance kernels, so the browser's ranking has to come
// from the kernel pair it was given and not from built-in distances.
TEST(DistanceBrowser, AnyKernelPairInTheNearestFormRanksAsTheBestFirstSearch) {
    // Moving windows: objects in order of the time their relation to the window changes.
    SearchTree t(77, 500, 2, 256, 15.0f);
    std::mt19937 rng(78);
    std::uniform_real_distribution<float> v(-20.0f, 20.0f);
    for (int qi = 0; qi < 3; ++qi) {
        const std::vector<float> q = query_record(random_point(rng, 2), 40.0f, v(rng), v(rng));
        DistanceBrowser browser(t.tree(), q.data(), window_data_kernel, window_dir_kernel);
        const int k = 60;
        auto res = result_list(k, 2);
        const int filled = NearestSearch(t.tree()).knn_best_first(q.data(), k, res.get(), kLargeHeap, 1e20f, 30.0f,
                                                                  window_data_kernel, window_dir_kernel);
        // Runs to filled, not to k, since the search may find fewer than 60 objects with a usable
        // value. The ids must agree rank by rank, ties included.
        for (int i = 0; i < filled; ++i) {
            const DistanceBrowser::Neighbour* nb = browser.next();
            ASSERT_NE(nb, nullptr);
            ASSERT_EQ(nb->id, res[i].child) << "query " << qi << " rank " << i;
        }
    }
}

TEST(DistanceBrowser, SquaredDistancesFarAbove1e20AreStillDistances) {
    // Coordinates up to 1e14: squared distances up to about 1e28, none of them "never".
    ScratchDir dir;
    Cache cache(0, 256);
    RTree tree(dir.file("t").c_str(), 256, &cache, 2);
    // Scaling after generation keeps the layout of an ordinary tree while lifting the values. An
    // object at x = 0 level with the query point is 3e13 away, which squares to 9e26, far above
    // 1e20.
    std::vector<Object> objects = random_objects(91, 300, 2, 5.0f);
    for (Object& o : objects)
        for (float& x : o.mbr) x *= 1e11f;
    for (const Object& o : objects) insert_object(tree, o);
    const std::vector<float> p = {-3e13f, 5e13f};
    const std::vector<float> q = query_record(p, 0.0f);
    std::vector<Ranked> truth = brute_force(objects, mindist_data_kernel, q.data(), 2);
    ASSERT_EQ(truth.size(), 0u) << "the fixture's brute force drops values from 1e20 on";
    // The ranking is therefore built by hand: each rectangle is turned into the kernel's operand
    // form and scored without a cut-off.
    for (const Object& o : objects) {
        std::vector<float> b = operand(o.mbr.data(), 2);
        truth.push_back({mindist_data_kernel(b.data(), q.data(), nullptr, 2), o.id});
    }
    std::stable_sort(truth.begin(), truth.end(), [](const Ranked& a, const Ranked& b) { return a.value < b.value; });
    DistanceBrowser browser(tree, p.data());
    std::vector<int> browsed;
    for (const Ranked& r : truth) {
        const DistanceBrowser::Neighbour* nb = browser.next();
        ASSERT_NE(nb, nullptr) << "after " << browsed.size();
        // Distances are compared, not ids, so objects that tie may come out in either order here.
        EXPECT_EQ(nb->distance, r.value);
        browsed.push_back(nb->id);
    }
    EXPECT_EQ(browser.next(), nullptr);
    for (int k : {1, 7, 60, 300}) {
        int reads = 0;
        // The k-NN search must give the same ids as the browser for each k, up to the full 300. A
        // value above 1e20 dropped as unreachable would shorten its list.
        EXPECT_EQ(bf_first(tree, cache, p, k, reads), std::vector<int>(browsed.begin(), browsed.begin() + k)) << k;
    }
}

TEST(DistanceBrowser, ADamagedNodeIsReportedWhenTheBrowsingReachesIt) {
    ScratchDir dir;
    const std::string path = dir.file("t");
    std::vector<float> mbrs;
    std::vector<int> ids;
    for (int i = 0; i < 40; ++i) {
        const float x = static_cast<float>(i);
        // Points on the x axis at 0 to 39, so from the origin the distance order is the id order
        // and object i + 1 has squared distance i * i.
        mbrs.insert(mbrs.end(), {x, x, 0.0f, 0.0f});
        ids.push_back(i + 1);
    }
    {
        // The inner scope closes the tree before its file is opened for damaging, so the two never
        // hold it at once.
        RTree tree(path.c_str(), 256, nullptr, 2);
        tree.pack(mbrs.data(), ids.data(), 40, PackMethod::str);  // 4 leaves of 10, blocks 0 .. 3
    }
    // The last leaf (objects 31 .. 40, block 3) claims more entries than a node holds.
    std::FILE* f = std::fopen(path.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    const unsigned char count[4] = {0xE7, 0x03, 0, 0};  // 999
    // Block b starts at (b + 1) * 256, because one header block comes first; block 3 is therefore
    // at 1024. The node's level takes the first byte and the four-byte count follows, low byte
    // first: 0xE7 0x03 is 999.
    std::fseek(f, 4 * 256 + 1, SEEK_SET);
    std::fwrite(count, 1, 4, f);
    std::fclose(f);

    RTree tree(path.c_str(), nullptr);
    const float p[2] = {0.0f, 0.0f};
    DistanceBrowser browser(tree, p);
    // Object 30 has squared distance 841, while the damaged leaf starts at x = 30 with 900. The
    // leaf is thus not needed until the 31st call, and damage elsewhere must not spoil the first
    // 30 answers.
    for (int id = 1; id <= 30; ++id) ASSERT_EQ(browser.next()->id, id);  // the sound leaves come first
    EXPECT_TRUE(throws_error([&] { browser.next(); }, ErrorKind::corrupt_file,
                             "block 3 is corrupt: node claims 999 entries, capacity is 12"));
}

// ---- k-NN on packed trees ----

TEST(PackedTreeKnn, EveryDisciplineAnswersAsBruteForce) {
    struct Case {
        PackMethod method;
        int block_length;
        int d;
        double fill;
    } cases[] = {{PackMethod::str, 256, 2, 1.0}, {PackMethod::hilbert, 256, 2, 1.0}, {PackMethod::str, 512, 3, 0.7},
                 {PackMethod::hilbert, 512, 3, 0.7}, {PackMethod::hilbert, 128, 2, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method == PackMethod::str ? "str" : "hilbert") + " block " +
                     std::to_string(c.block_length) + " d " + std::to_string(c.d));
        const int n = 800;
        // A side of 0 gives points. Rectangles containing the query would tie at distance 0 and
        // leave the rank order open, and the ids are compared by rank below.
        std::vector<Object> objects = random_objects(c.block_length + c.d, n, c.d, 0.0f);
        std::vector<float> mbrs;
        std::vector<int> ids;
        for (const Object& o : objects) {
            mbrs.insert(mbrs.end(), o.mbr.begin(), o.mbr.end());
            ids.push_back(o.id);
        }
        ScratchDir dir;
        Cache cache(0, c.block_length);
        RTree tree(dir.file("t").c_str(), c.block_length, &cache, c.d);
        // A fill below 1.0 leaves room in the nodes, so the cases cover partly filled trees as
        // well as tightly packed ones.
        tree.pack(mbrs.data(), ids.data(), n, c.method, c.fill);
        std::mt19937 rng(c.d);
        for (int qi = 0; qi < 5; ++qi) {
            const std::vector<float> q = query_record(random_point(rng, c.d), 0.0f);
            const std::vector<Ranked> truth = brute_force(objects, mindist_data_kernel, q.data(), c.d);
            for (int k : {1, 10, 50}) {
                auto bf = result_list(k, c.d), df = result_list(k, c.d), hb = result_list(k, c.d);
                // The three searches must each report a full list, which 800 objects allow for k
                // up to 50. These are assertions that stop the test, since the loop below reads k
                // slots of each list.
                ASSERT_EQ(NearestSearch(tree).knn_best_first(q.data(), k, bf.get(), kLargeHeap, 1e20f, 30.0f,
                                                             mindist_data_kernel, mindist_dir_kernel),
                          k);
                ASSERT_EQ(NearestSearch(tree).knn_depth_first(q.data(), k, df.get(), kLargeHeap, mindist_data_kernel,
                                                              mindist_dir_kernel),
                          k);
                ASSERT_EQ(NearestSearch(tree).knn_memory_bounded(q.data(), k, hb.get(), kLargeHeap, mindist_data_kernel,
                                                                 mindist_dir_kernel),
                          k);
                for (int i = 0; i < k; ++i) {
                    EXPECT_EQ(bf[i].child, truth[i].id) << "bf rank " << i;
                    EXPECT_EQ(df[i].child, truth[i].id) << "df rank " << i;
                    EXPECT_EQ(hb[i].child, truth[i].id) << "hb rank " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quillon
