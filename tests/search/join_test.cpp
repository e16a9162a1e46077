// The spatial join: its pairs against a brute-force join of the objects, its node reads
// against an independent count of the node pairs it must visit, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtree/rtree.h"
#include "search/spatial_join.h"
#include "storage/cache.h"
#include "storage/coding.h"
#include "support/expect_error.h"
#include "support/scratch_dir.h"
#include "support/stored_tree.h"
#include "join_fixture.h"

namespace quillon {
namespace {

using join_testing::Build;
using join_testing::Obj;
using join_testing::Pairs;

// Both trees behind caches of their own, opened read-only.
struct JoinPair {
    // Each cache has to be built with its tree's block length before that tree is opened, so the
    // length is read straight from the stored file. The two files may differ in block length. A
    // size of 0 gives a cache without blocks, which the read-count tests use so that every node
    // read is a miss.
    JoinPair(const std::string& a, const std::string& b, int cache_a, int cache_b) {
        TreeOptions ro;
        ro.read_only = true;
        const int len_a = join_testing::block_length_of(a), len_b = join_testing::block_length_of(b);
        ca = std::make_unique<Cache>(cache_a, len_a);
        cb = std::make_unique<Cache>(cache_b, len_b);
        // The trees are handed raw pointers to the caches, which stay owned by this struct; the
        // caches must therefore exist first and outlive the trees.
        ta = std::make_unique<RTree>(a.c_str(), ca.get(), ro);
        tb = std::make_unique<RTree>(b.c_str(), cb.get(), ro);
    }
    // Both trees are destroyed before either cache, since they were given pointers to them. The
    // order of the members below gives the same result, because members are destroyed in reverse
    // order of declaration; keep the two in agreement.
    ~JoinPair() {
        ta.reset();
        tb.reset();
    }
    std::unique_ptr<Cache> ca, cb;
    std::unique_ptr<RTree> ta, tb;
};

// The join's pairs, sorted; each rectangle handed over is checked against its object's.
Pairs join_pairs(SpatialJoin& join, RTree& a, RTree& b, const JoinOptions& options, const std::vector<Obj>& objs_a,
                 const std::vector<Obj>& objs_b, JoinCounts* counts = nullptr) {
    // Pairs are collected in whatever order the join finds them and sorted at the end, so callers
    // compare against a sorted list. Duplicates are kept, so a pair reported twice makes the
    // comparison fail.
    Pairs got;
    const int d = a.dimension;
    int wrong_mbrs = 0;
    // The fixture numbers its objects from 1, so id i is found at index i - 1. Using at() makes an
    // id outside the set throw instead of reading past the vector. Mismatches are only counted
    // here and asserted once after the run, which keeps a broken join from printing a failure for
    // every pair.
    JoinCounts c = join.run(a, b, options, [&](int ia, const float* ma, int ib, const float* mb) {
        got.emplace_back(ia, ib);
        if (!std::equal(ma, ma + 2 * d, objs_a.at(ia - 1).mbr.begin())) wrong_mbrs++;
        if (!std::equal(mb, mb + 2 * d, objs_b.at(ib - 1).mbr.begin())) wrong_mbrs++;
    });
    EXPECT_EQ(wrong_mbrs, 0);
    EXPECT_EQ(c.pairs, static_cast<long long>(got.size()));
    std::sort(got.begin(), got.end());
    // The counts are copied out only on request; most callers care about the pairs alone.
    if (counts != nullptr) *counts = c;
    return got;
}

// One row of the brute-force test: two object sets of the same dimension, stored with the same
// block length but possibly by different build methods.
struct BruteCase {
    int d;
    int block_length;
    int n_a, n_b;
    Build build_a, build_b;
    // The bound is compared squared, and 0 asks for rectangles that meet. The grid makes all gaps
    // whole numbers: with 1.0, a single gap of 1 gives 1 <= 1 and counts, while with 2.5 in three
    // dimensions gaps of 1, 1 and 2 give 6 <= 6.25 and count, but gaps of 0, 2 and 2 give 8 and do
    // not.
    double within;
};

// Coordinates on a coarse grid: many ties, identical rectangles, edges and corners that
// only touch, points among the boxes, distances that equal the bound exactly.
TEST(SpatialJoinTest, PairsEqualABruteForceJoin) {
    const BruteCase cases[] = {
        {2, 256, 700, 500, Build::insert, Build::insert, 0},
        {2, 1024, 1500, 1200, Build::str, Build::hilbert, 0},
        {2, 4096, 2500, 900, Build::insert, Build::str, 0},
        {3, 512, 800, 700, Build::hilbert, Build::insert, 0},
        {5, 256, 400, 300, Build::insert, Build::insert, 0},
        {5, 2048, 900, 600, Build::str, Build::insert, 0},
        // Different heights: the higher tree descends alone, either side.
        {2, 256, 1500, 12, Build::insert, Build::insert, 0},
        {3, 256, 9, 900, Build::str, Build::insert, 0},
        {2, 256, 3, 600, Build::insert, Build::insert, 0},
        // Distance joins, with gaps of exactly the bound.
        {2, 256, 600, 500, Build::insert, Build::str, 1.0},
        {3, 1024, 600, 600, Build::insert, Build::hilbert, 2.5},
        {5, 512, 300, 300, Build::str, Build::insert, 1.0},
        {2, 256, 1000, 10, Build::insert, Build::insert, 3.0},
    };
    testing_support::ScratchDir dir;
    for (const BruteCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d << "-d, block " << c.block_length << ", " << c.n_a << " x " << c.n_b
                                        << ", within " << c.within);
        // The multipliers 7 and 11 keep the seeds apart even when both sets have the same size:
        // for 600 and 600 objects in 3-d they are 4203 and 6603. Equal seeds would join a set with
        // its own copy.
        const std::vector<Obj> a = join_testing::grid_objects(c.n_a * 7 + c.d, c.n_a, c.d);
        const std::vector<Obj> b = join_testing::grid_objects(c.n_b * 11 + c.d, c.n_b, c.d);
        // The same two file names serve every case. That works because store() removes the old
        // file first, and the trees of the previous case were closed when its loop body ended.
        const std::string pa = join_testing::store(dir.file("a"), c.block_length, c.d, a, c.build_a);
        const std::string pb = join_testing::store(dir.file("b"), c.block_length, c.d, b, c.build_b);
        const Pairs want = join_testing::brute_join(a, b, c.within);
        // Guards against a case that proves nothing: there must be more pairs than objects in the
        // smaller set, so an almost empty result cannot pass unnoticed.
        EXPECT_GT(want.size(), static_cast<std::size_t>(std::min(c.n_a, c.n_b)));
        JoinPair trees(pa, pb, 10, 10);
        SpatialJoin join;
        JoinOptions options;
        options.within = c.within;
        EXPECT_EQ(join_pairs(join, *trees.ta, *trees.tb, options, a, b), want);
        // The other way round: the same pairs, turned.
        Pairs turned;
        // Swapping the ids breaks the sort order, so the list is sorted again. For example (1,5),
        // (2,3) becomes (5,1), (3,2), which has to be put as (3,2), (5,1) before it can equal the
        // sorted output.
        for (const auto& p : want) turned.emplace_back(p.second, p.first);
        std::sort(turned.begin(), turned.end());
        EXPECT_EQ(join_pairs(join, *trees.tb, *trees.ta, options, b, a), turned);
    }
}

TEST(SpatialJoinTest, SelfJoinReportsEachUnorderedPairOnce) {
    struct Case {
        int d, block_length, n;
        Build build;
        double within;
    } cases[] = {
        {2, 256, 900, Build::insert, 0}, {3, 1024, 1200, Build::str, 0}, {5, 512, 500, Build::insert, 0},
        {2, 256, 700, Build::hilbert, 1.5}, {2, 256, 1, Build::insert, 0},
    };
    testing_support::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d << "-d, block " << c.block_length << ", " << c.n << " objects");
        const std::vector<Obj> objs = join_testing::grid_objects(c.n + 5, c.n, c.d);
        const std::string path = join_testing::store(dir.file("s"), c.block_length, c.d, objs, c.build);
        // Only the first tree is used here. A self-join is asked for by passing the same tree
        // object as both arguments, not by opening the file twice.
        JoinPair trees(path, path, 8, 0);
        SpatialJoin join;
        for (bool with_itself : {false, true}) {
            JoinOptions options;
            options.within = c.within;
            options.with_itself = with_itself;
            // The expected pairs have the lower id first and the comparison is exact, so the join
            // must also hand over each pair in that order. For the set of one object this is an
            // empty list without with_itself and just (1,1) with it.
            const Pairs want = join_testing::brute_self_join(objs, c.within, with_itself);
            EXPECT_EQ(join_pairs(join, *trees.ta, *trees.ta, options, objs, objs), want) << with_itself;
        }
    }
}

TEST(SpatialJoinTest, EmptyAndOneObjectTrees) {
    testing_support::ScratchDir dir;
    const std::vector<Obj> many = join_testing::grid_objects(3, 800, 2);
    const std::vector<Obj> none;
    // One box over the whole grid: it meets everything.
    const std::vector<Obj> one = {{1, {-1, 100, -1, 100}}};
    const std::string pm = join_testing::store(dir.file("m"), 256, 2, many, Build::insert);
    // With no objects the insert loop does nothing, so the file holds a tree that was created and
    // closed empty.
    const std::string pn = join_testing::store(dir.file("n"), 256, 2, none, Build::insert);
    const std::string po = join_testing::store(dir.file("o"), 256, 2, one, Build::insert);
    SpatialJoin join;
    {
        // Caches of 0 blocks make the counts below plain numbers of node reads.
        JoinPair t(pn, pm, 0, 0);
        JoinCounts c;
        EXPECT_TRUE(join_pairs(join, *t.ta, *t.tb, {}, none, many, &c).empty());
        EXPECT_EQ(c.io_a, 1);  // the empty root; B is not read
        EXPECT_EQ(c.io_b, 0);
        EXPECT_TRUE(join_pairs(join, *t.tb, *t.ta, {}, many, none, &c).empty());
        EXPECT_TRUE(join_pairs(join, *t.ta, *t.ta, {}, none, none).empty());
    }
    JoinPair t(po, pm, 0, 0);
    const Pairs got = join_pairs(join, *t.ta, *t.tb, {}, one, many);
    // Grid coordinates reach at most 43 (position 40 plus side 3), well inside the box from -1 to
    // 100, so each of the 800 objects gives exactly one pair.
    ASSERT_EQ(got.size(), many.size());
    EXPECT_EQ(join_pairs(join, *t.ta, *t.ta, {}, one, one), Pairs{});
    JoinOptions itself;
    itself.with_itself = true;
    EXPECT_EQ(join_pairs(join, *t.ta, *t.ta, itself, one, one), (Pairs{{1, 1}}));
}

// The node reads the join must make, counted on images of the two trees by the rules of
// the traversal, with none of its code: a node pair only when their entries meet; of
// the pairs below two directory nodes, the entry of the side with fewer distinct entries
// among them is pinned, its child read once and kept to what meets its partners' cover;
// a partner's child is read only when something kept meets the partner, and is kept to
// what meets the pinned entry; a higher tree descends alone. A self-join reads each
// node's children once for the node against itself. With no cache every read misses;
// with a cache holding both trees, each node once.
struct ReadCount {
    // A block appears once for each time it is read, so the size of a list is the count without a
    // cache and its number of distinct blocks is the count with an ample one.
    std::vector<int> a, b;  // blocks read, in any order
};

// Recomputes the reads by recursion over decoded nodes. lists() takes two entry lists with their
// levels and either descends the higher side or collects the meeting pairs for pinned_pairs(),
// which reads the children and calls lists() again one level down. self() does the same for a node
// against itself. Only references to the images and the result are held, so all three must outlive
// the model.
class ReadModel {
public:
    // Parallel lists: m[i] is the rectangle of the entry whose child number is c[i]. The
    // rectangles are pointers into the image's own storage, so filtered lists are cheap to pass
    // down, but the image must not change while they are in use.
    struct Entries {
        std::vector<const float*> m;
        std::vector<int> c;
        void add(const float* mbr, int child) { m.push_back(mbr), c.push_back(child); }
        std::size_t size() const { return m.size(); }
    };

    ReadModel(const join_testing::Image& ia, const join_testing::Image& ib, ReadCount& out)
        : ia_(ia), ib_(ib), out_(out) {}

    void join() {
        out_.a.push_back(ia_.root);
        Entries ra = all(ia_.at(ia_.root));
        // An empty A ends the join before B's root is counted, the same rule that the empty-tree
        // test checks with one read on A and none on B.
        if (ra.size() == 0) return;
        out_.b.push_back(ib_.root);
        lists(ra, ia_.at(ia_.root).level, all(ib_.at(ib_.root)), ib_.at(ib_.root).level);
    }

    // Requires: ia and ib are the same image.
    void self_join() {
        out_.a.push_back(ia_.root);
        self(all(ia_.at(ia_.root)), ia_.at(ia_.root).level);
    }

private:
    static Entries all(const join_testing::NodeImage& n) {
        Entries e;
        for (int i = 0; i < n.count(); i++) e.add(n.mbr(i), n.children[i]);
        return e;
    }
    // Keeps the entries that meet the other rectangle, in node order. Touching edges or corners
    // count as meeting, since the test is for a distance of 0.
    static Entries kept(const join_testing::NodeImage& n, const float* other) {
        Entries e;
        for (int i = 0; i < n.count(); i++)
            if (join_testing::meets(n.mbr(i), other)) e.add(n.mbr(i), n.children[i]);
        return e;
    }

    // Joins the entries of one node with each other. At level 0 the entries are objects and
    // nothing lies below to read. Otherwise each child is read once and joined with itself, and
    // then the meeting pairs of different children are handled. With entries 0, 1 and 2 where only
    // 0-1 and 1-2 meet, that is three reads here and the pairs (0,1) and (1,2) for pinned_pairs().
    void self(const Entries& x, int level) {
        if (level == 0 || x.size() == 0) return;
        std::vector<std::pair<int, int>> pairs;
        for (std::size_t i = 0; i < x.size(); i++) {
            out_.a.push_back(x.c[i]);
            self(all(ia_.at(x.c[i])), level - 1);
            // Starting at i + 1 takes each unordered pair once and leaves out an entry with
            // itself, which the recursion above has already covered.
            for (std::size_t k = i + 1; k < x.size(); k++)
                if (join_testing::meets(x.m[i], x.m[k])) pairs.emplace_back(static_cast<int>(i), static_cast<int>(k));
        }
        pinned_pairs(x, x, level, pairs);
    }

    // Levels count down to 0 at the data nodes. Once both are 0 the lists hold objects, so no
    // further node is read. Equal levels above 0 go on in pairs; unequal levels lower only the
    // higher side until they match, so levels 2 and 0 pass through 1 and 0 to 0 and 0.
    void lists(const Entries& a, int la, const Entries& b, int lb) {
        if (la == 0 && lb == 0) return;
        if (la == lb) {
            std::vector<std::pair<int, int>> pairs;
            for (std::size_t i = 0; i < a.size(); i++)
                for (std::size_t j = 0; j < b.size(); j++)
                    if (join_testing::meets(a.m[i], b.m[j])) pairs.emplace_back(static_cast<int>(i), static_cast<int>(j));
            pinned_pairs(a, b, la, pairs);
            return;
        }
        const bool a_high = la > lb;
        const Entries& high = a_high ? a : b;
        const Entries& low = a_high ? b : a;
        for (std::size_t i = 0; i < high.size(); i++) {
            Entries partners;
            std::vector<float> cover;
            // Collects the lower side's entries that meet this one, together with the rectangle
            // covering them all. Without any partner the child below is not read.
            for (std::size_t j = 0; j < low.size(); j++)
                if (join_testing::meets(high.m[i], low.m[j])) {
                    partners.add(low.m[j], low.c[j]);
                    cover = join_testing::enlarge(cover, low.m[j], ia_.d);
                }
            if (partners.size() == 0) continue;
            (a_high ? out_.a : out_.b).push_back(high.c[i]);
            // The read is counted before the filter, as a node must be read to be filtered. The
            // cover can span gaps between partners, so an entry kept here may still meet none of
            // them; the next call to lists() tests them one by one.
            const Entries child = kept((a_high ? ia_ : ib_).at(high.c[i]), cover.data());
            if (child.size() == 0) continue;
            if (a_high) {
                // The arguments stay in A, B order whichever side descended, because lists()
                // decides from their position which tree a read belongs to.
                lists(child, la - 1, partners, lb);
            } else {
                lists(partners, la, child, lb - 1);
            }
        }
    }

    // Reads the children for a set of meeting entry pairs on the same directory level. With pairs
    // (0,3), (1,3) and (2,3), A has three distinct entries and B one, so B's entry 3 is pinned:
    // its child is read once and A's children at most once each, 4 reads at most, where pinning A
    // could take 6.
    void pinned_pairs(const Entries& a, const Entries& b, int level, const std::vector<std::pair<int, int>>& pairs) {
        std::set<int> from_a, from_b;
        for (const auto& p : pairs) from_a.insert(p.first), from_b.insert(p.second);
        // A tie pins A. The choice decides which nodes are read repeatedly, so changing it changes
        // the expected counts.
        const bool pin_a = from_a.size() <= from_b.size();
        std::map<int, std::vector<int>> partners;
        // Groups the pairs by pinned entry, each with the list of its partners on the other side.
        // An entry of the other side may stand in several groups, and its child is then counted
        // again for each.
        for (const auto& p : pairs) partners[pin_a ? p.first : p.second].push_back(pin_a ? p.second : p.first);
        const Entries& pinned = pin_a ? a : b;
        const Entries& other = pin_a ? b : a;
        const join_testing::Image& pinned_image = pin_a ? ia_ : ib_;
        const join_testing::Image& other_image = pin_a ? ib_ : ia_;
        for (const auto& group : partners) {
            std::vector<float> cover;
            for (int j : group.second) cover = join_testing::enlarge(cover, other.m[j], ia_.d);
            (pin_a ? out_.a : out_.b).push_back(pinned.c[group.first]);
            // One read of the pinned child serves the whole group, so it is cut down to the cover
            // of all partners and not to a single one.
            const Entries child = kept(pinned_image.at(pinned.c[group.first]), cover.data());
            for (int j : group.second) {
                Entries near;
                // Narrows the kept entries to those meeting this one partner. If none do, the
                // partner's child is skipped and not counted, even though the two parent entries
                // meet.
                for (std::size_t s = 0; s < child.size(); s++)
                    if (join_testing::meets(child.m[s], other.m[j])) near.add(child.m[s], child.c[s]);
                if (near.size() == 0) continue;
                (pin_a ? out_.b : out_.a).push_back(other.c[j]);
                const Entries partner = kept(other_image.at(other.c[j]), pinned.m[group.first]);
                if (partner.size() == 0) continue;
                if (pin_a) {
                    lists(near, level - 1, partner, level - 1);
                } else {
                    lists(partner, level - 1, near, level - 1);
                }
            }
        }
    }

    const join_testing::Image& ia_;
    const join_testing::Image& ib_;
    ReadCount& out_;
};

// Expected misses for a cache that holds the whole tree: only the first read of each block misses,
// so a node read three times counts once.
long long distinct(const std::vector<int>& v) { return static_cast<long long>(std::set<int>(v.begin(), v.end()).size()); }

TEST(SpatialJoinTest, NodeReadsEqualAnIndependentCount) {
    struct Case {
        int n_a, n_b;
        Build build_a, build_b;
    } cases[] = {
        {60, 50, Build::insert, Build::insert},   // small enough to list: a few nodes each
        {900, 700, Build::insert, Build::str},    // equal heights
        {1500, 40, Build::insert, Build::hilbert},  // A higher
        {30, 1200, Build::str, Build::insert},    // B higher
    };
    testing_support::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_a << " x " << c.n_b);
        const std::vector<Obj> a = join_testing::grid_objects(c.n_a, c.n_a, 2);
        const std::vector<Obj> b = join_testing::grid_objects(c.n_b + 1, c.n_b, 2);
        const std::string pa = join_testing::store(dir.file("a"), 256, 2, a, c.build_a);
        const std::string pb = join_testing::store(dir.file("b"), 256, 2, b, c.build_b);
        // The images are decoded from the closed files before any tree is opened, so the expected
        // counts owe nothing to the tree's own reading code. They must stay alive while the model
        // runs, as it points into them.
        const join_testing::Image ia = join_testing::image_of(pa), ib = join_testing::image_of(pb);
        ReadCount reads;
        ReadModel(ia, ib, reads).join();
        // More than one read on each side means the join went below the root of both trees;
        // otherwise the case would not test the traversal.
        ASSERT_GT(reads.a.size(), 1u);
        ASSERT_GT(reads.b.size(), 1u);
        const long long want_pairs = static_cast<long long>(join_testing::brute_join(a, b, 0).size());
        struct CacheCase {
            int blocks_a, blocks_b;
            long long io_a, io_b;
        } caches[] = {
            {0, 0, static_cast<long long>(reads.a.size()), static_cast<long long>(reads.b.size())},
            {ia.count(), ib.count(), distinct(reads.a), distinct(reads.b)},
        };
        for (const CacheCase& cc : caches) {
            // The trees and caches are new for every cache size, so each first run starts cold.
            JoinPair t(pa, pb, cc.blocks_a, cc.blocks_b);
            SpatialJoin join;
            const JoinCounts got = join.run(*t.ta, *t.tb, {}, [](int, const float*, int, const float*) {});
            EXPECT_EQ(got.pairs, want_pairs);
            EXPECT_EQ(got.io_a, cc.io_a) << "cache " << cc.blocks_a;
            EXPECT_EQ(got.io_b, cc.io_b) << "cache " << cc.blocks_b;
            // The caches' own meters agree.
            EXPECT_EQ(t.ca->page_faults(), cc.io_a);
            EXPECT_EQ(t.cb->page_faults(), cc.io_b);
            // A second run on warm ample caches reads nothing.
            if (cc.blocks_a > 0) {
                const JoinCounts again = join.run(*t.ta, *t.tb, {}, [](int, const float*, int, const float*) {});
                EXPECT_EQ(again.io_a + again.io_b, 0);
            }
        }
        // A's self-join: every read on A.
        {
            ReadCount self_reads;
            ReadModel(ia, ia, self_reads).self_join();
            // With the same image on both sides the model may still file reads under B when it
            // pins that side. The real join counts them all on A, so the two lists are merged. The
            // distinct count is taken after merging, as a block found in both lists is still one
            // cached block.
            std::vector<int> all = self_reads.a;
            all.insert(all.end(), self_reads.b.begin(), self_reads.b.end());
            for (int blocks : {0, ia.count()}) {
                JoinPair t(pa, pa, blocks, 0);
                SpatialJoin join;
                const JoinCounts got = join.run(*t.ta, *t.ta, {}, [](int, const float*, int, const float*) {});
                EXPECT_EQ(got.pairs, static_cast<long long>(join_testing::brute_self_join(a, 0, false).size()));
                EXPECT_EQ(got.io_a, blocks == 0 ? static_cast<long long>(all.size()) : distinct(all)) << blocks;
                EXPECT_EQ(got.io_b, 0);
            }
        }
        // Two trees behind one cache: each read is still counted on its own tree.
        {
            TreeOptions ro;
            ro.read_only = true;
            // The cache is declared before the trees so that it outlives them. Having no blocks,
            // it lets neither tree profit from reads of the other, so the counts must equal those
            // with separate caches.
            Cache shared(0, 256);
            RTree ta(pa.c_str(), &shared, ro), tb(pb.c_str(), &shared, ro);
            SpatialJoin join;
            const JoinCounts got = join.run(ta, tb, {}, [](int, const float*, int, const float*) {});
            EXPECT_EQ(got.io_a, static_cast<long long>(reads.a.size()));
            EXPECT_EQ(got.io_b, static_cast<long long>(reads.b.size()));
        }
    }
}

// The smallest fixture, listed by hand: B's root is a data node of three boxes; A has a
// root over data nodes, of which only those meeting one of B's boxes are read.
TEST(SpatialJoinTest, ReadsOnlyTheNodesThatMeet) {
    testing_support::ScratchDir dir;
    std::vector<Obj> a;
    for (int i = 0; i < 40; i++) {
        const float x = static_cast<float>(10 * i);
        // Boxes 1 wide starting at 0, 10, 20 and so on. The first covers 0 to 1 both ways: B's box
        // 1 lies inside it, box 2 touches its corner (1,1), and box 3 ends at -1, a gap of 1. The
        // second starts at 10, beyond all three.
        a.push_back({i + 1, {x, x + 1, 0, 1}});
    }
    // Only A's first data node (the lowest x, packed by STR) meets these.
    const std::vector<Obj> b = {{1, {0, 0.5f, 0, 0.5f}}, {2, {1, 2, 1, 2}}, {3, {-5, -1, 0, 1}}};
    const std::string pa = join_testing::store(dir.file("a"), 256, 2, a, Build::str);
    const std::string pb = join_testing::store(dir.file("b"), 256, 2, b, Build::str);
    const join_testing::Image ia = join_testing::image_of(pa);
    ASSERT_EQ(ia.at(ia.root).level, 1);
    // With at least three data nodes below the root, two reads on A show that the others were
    // skipped.
    ASSERT_GT(ia.at(ia.root).count(), 2);
    JoinPair t(pa, pb, 0, 0);
    SpatialJoin join;
    JoinCounts c;
    EXPECT_EQ(join_pairs(join, *t.ta, *t.tb, {}, a, b, &c), (Pairs{{1, 1}, {1, 2}}));
    EXPECT_EQ(c.io_a, 2);  // the root and one data node
    EXPECT_EQ(c.io_b, 1);  // B's root, read once
}

TEST(SpatialJoinTest, RefusesWhatItCannotJoin) {
    testing_support::ScratchDir dir;
    const std::vector<Obj> a2 = join_testing::grid_objects(1, 50, 2);
    const std::vector<Obj> a3 = join_testing::grid_objects(2, 50, 3);
    const std::string p2 = join_testing::store(dir.file("two"), 256, 2, a2, Build::insert);
    const std::string p3 = join_testing::store(dir.file("three"), 256, 3, a3, Build::insert);
    JoinPair t(p2, p3, 0, 0);
    SpatialJoin join;
    auto none = [](int, const float*, int, const float*) {};
    EXPECT_TRUE(testing_support::throws_error([&] { join.run(*t.ta, *t.tb, {}, none); }, ErrorKind::bad_argument,
                                              "^SpatialJoin: the trees differ in dimension \\(2 and 3\\)\n$"));
    // The same tree is given twice, so the dimensions agree and the distance is the only reason
    // left to refuse.
    for (double bad : {-1.0, std::nan(""), HUGE_VAL}) {
        JoinOptions options;
        options.within = bad;
        EXPECT_TRUE(testing_support::throws_error([&] { join.run(*t.ta, *t.ta, options, none); },
                                                  ErrorKind::bad_argument,
                                                  "^SpatialJoin: the distance must be a finite number >= 0\n$"));
    }
}

// A damaged node is refused with the window query's kind and message, whichever side
// it is on; the undamaged tree joins on as before.
TEST(SpatialJoinTest, DamagedNodeIsRefusedAsTheWindowQueryRefusesIt) {
    testing_support::ScratchDir dir;
    constexpr int kLen = 256;
    const std::string good_path = dir.file("good");
    testing_support::store_stride_tree(good_path, kLen, 600, 8.0f);
    const std::vector<unsigned char> good = join_testing::file_bytes(good_path);
    const testing_support::StoredLayout lay = testing_support::stored_layout(good, kLen);
    // Level 2 or more at the root leaves a directory level between the root and the data nodes.
    ASSERT_GE(lay.root_level, 2);
    auto node = [](std::vector<unsigned char>& f, int block) { return testing_support::node_bytes(f, block, kLen); };
    // Each case changes one field in a copy of the sound file. In the first, the offset 16 passes
    // the four 4-byte coordinates of a 2-d entry and lands on the child number of the node's first
    // entry.
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
    } cases[] = {
        {"child number outside the file",
         [&](std::vector<unsigned char>& f) { put_i32(node(f, lay.mid) + RTNode::kHeaderSize + 16, lay.blocks + 3); }},
        {"count above capacity",
         [&](std::vector<unsigned char>& f) { put_i32(node(f, lay.low) + RTNode::kCountOffset, lay.capacity + 1); }},
        {"directory node without entries",
         [&](std::vector<unsigned char>& f) { put_i32(node(f, lay.low) + RTNode::kCountOffset, 0); }},
        {"data node claiming a directory level", [&](std::vector<unsigned char>& f) { node(f, lay.leaf)[0] = 1; }},
        {"root level against the header's flag",
         [&](std::vector<unsigned char>& f) { f[BlockFile::kPrefixSize + TreeHeader::kRootIsDataNodeOffset] = 1; }},
    };
    const std::string bad_path = dir.file("bad");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the sound bytes every time keeps the damage of one case out of the next.
        std::vector<unsigned char> bytes = good;
        c.damage(bytes);
        join_testing::write_file_bytes(bad_path, bytes);
        TreeOptions ro;
        ro.read_only = true;
        Cache cache_bad(0, kLen), cache_good(0, kLen);
        // The trees are opened outside the refusal checks, so each kind of damage has to get past
        // opening and be met by the traversal itself.
        RTree bad(bad_path.c_str(), &cache_bad, ro), fine(good_path.c_str(), &cache_good, ro);
        const float all[4] = {-1e9f, 1e9f, -1e9f, 1e9f};
        // The expected kind and text come from the window query on the same file and are not
        // written out here, so the test holds the two searches to each other.
        const testing_support::Refusal window = testing_support::refusal([&] {
            std::vector<int> ids;
            bad.window_ids(all, ids);
        });
        // Without this, a query and a join that both raised nothing would compare as equal.
        ASSERT_FALSE(window.text.empty());
        // Meeting everything, the join reads every node of the damaged tree, on each side and alone.
        SpatialJoin join;
        auto none = [](int, const float*, int, const float*) {};
        for (int side = 0; side < 3; side++) {
            const testing_support::Refusal got = testing_support::refusal([&] {
                if (side == 0) join.run(bad, fine, {}, none);
                if (side == 1) join.run(fine, bad, {}, none);
                if (side == 2) join.run(bad, bad, {}, none);
            });
            EXPECT_EQ(got.kind, window.kind) << side;
            EXPECT_EQ(got.text, window.text) << side;
        }
        JoinOptions itself;
        itself.with_itself = true;
        // With each object paired with itself there are at least as many pairs as objects, however
        // many others meet.
        EXPECT_GE(join.run(fine, fine, itself, none).pairs, 600);
    }
}

}  // namespace
}  // namespace quillon
