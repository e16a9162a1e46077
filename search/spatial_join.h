// SpatialJoin: every pair of objects (a from tree A, b from tree B) whose rectangles meet,
// or lie within a distance of each other, found by a synchronized depth-first traversal
// of the two trees.
//
// The traversal visits a pair of nodes only when their entries in the parents meet. Each
// node read keeps only the entries that can still pair with the other side (those that
// meet the other side's entry, the intersection of the two rectangles), and the kept
// entries of the two sides are paired by a plane sweep over them sorted by their lower x
// bound. Of the directory pairs found, the entry of the side with fewer partners is
// pinned: its child is read once for all its partners (local plane-sweep order with
// pinning). Trees of different heights: the higher one descends alone until the levels
// meet.
// The same tree object passed twice is a self-join: each unordered pair of distinct
// objects comes once (with id_a <= id_b), and an object with itself only when asked.
//
// Reads: every node goes through its tree's read path (RTree::read_node_bytes, then the
// node view with the checks every walk makes, so a damaged node is refused the same way)
// and so through the tree's cache; each read's misses are counted on the tree it belongs to, even when the
// trees share one cache. Nothing is written: read-only trees serve. What it needs of a
// tree is narrow: its root, dimension, root flag, capacity and the node read.
//
// The object owns its buffers (per traversal depth: three entry lists of a node's
// capacity and the directory pairs found) and reuses them: a join allocates only while a
// buffer grows past its largest size so far, so once a join has run on the same trees,
// another allocates nothing. Not thread-safe; one owner.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "quillon/error.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"

namespace quillon {

struct JoinOptions {
    // Pairs whose rectangles lie within this distance (the minimum distance between them,
    // not its square); 0 asks for rectangles that meet, touching included.
    double within = 0.0;
    // In a self-join, also each object paired with itself.
    bool with_itself = false;
};

struct JoinCounts {
    long long pairs = 0;
    long long io_a = 0;  // node reads that missed A's cache (a self-join counts all here)
    long long io_b = 0;  // node reads that missed B's cache
};

class SpatialJoin {
public:
    // Calls visit(int id_a, const float* mbr_a, int id_b, const float* mbr_b) for every
    // pair, in traversal order. The rectangles (2*d floats) are valid during the call
    // only; visit must not use the trees. Throws Error (bad_argument) when the dimensions
    // differ or `within` is negative or not a number, and the trees' read errors.
    // Requires: neither tree has its root loaded (as after every completed operation).
    template <class Visit>
    JoinCounts run(RTree& a, RTree& b, const JoinOptions& options, Visit&& visit);

private:
    struct List {
        std::vector<float> mbrs;  // entry i at 2*d*i
        std::vector<int> ids;     // child block or object id
        std::vector<int> order;   // positions sorted by lower x bound
        int n = 0;
        int level = 0;
        int block = 0;  // the node the entries come from
        void reserve(int capacity, int d);
        const float* mbr(int i, int d) const { return mbrs.data() + 2 * static_cast<std::size_t>(d) * i; }
        // Appends an entry at position n, in sorted order when the caller appends sorted.
        void append(const float* m, int id, int d) {
            std::copy(m, m + 2 * static_cast<std::size_t>(d), mbrs.data() + 2 * static_cast<std::size_t>(d) * n);
            ids[n] = id;
            order[n] = n;
            n++;
        }
    };
    // cover = m when it is the first of a group, else the smallest MBR holding both.
    static void grow_cover(float* cover, const float* m, bool first, int d) {
        if (first) {
            std::copy(m, m + 2 * static_cast<std::size_t>(d), cover);
            return;
        }
        for (int k = 0; k < d; k++) {
            cover[2 * k] = std::min(cover[2 * k], m[2 * k]);
            cover[2 * k + 1] = std::max(cover[2 * k + 1], m[2 * k + 1]);
        }
    }
    struct Frame {
        List a, b;
        List pinned;                            // a pinned entry's child, read once for all its partners
        std::vector<std::pair<int, int>> pairs;  // directory entry pairs that meet, (A's, B's)
        std::vector<unsigned char> seen;
    };
    struct Side {
        RTree* tree;
        long long io = 0;
    };

    // Whether two rectangles meet (closed intervals), or lie within the distance.
    template <int D>
    struct Meet {
        int d;
        bool pair(const float* p, const float* q) const {
            const int dd = D > 0 ? D : d;
            for (int k = 0; k < dd; k++)
                if (!(p[2 * k] <= q[2 * k + 1] && q[2 * k] <= p[2 * k + 1])) return false;
            return true;
        }
        // Whether an entry whose lower x bound is `low` (not below the sweep's current
        // one) may still pair with a rectangle ending at `high`.
        bool reach(float high, float low) const { return low <= high; }
    };
    template <int D>
    struct Within {
        int d;
        double bound;  // the distance squared
        static bool gap(float pl, float ph, float ql, float qh, double& g) {
            const double left = static_cast<double>(ql) - ph, right = static_cast<double>(pl) - qh;
            if (left > 0) {
                g = left;
            } else if (right > 0) {
                g = right;
            } else if (left <= 0 && right <= 0) {
                g = 0;
            } else {
                return false;  // not a number
            }
            return true;
        }
        bool pair(const float* p, const float* q) const {
            const int dd = D > 0 ? D : d;
            double sum = 0;
            for (int k = 0; k < dd; k++) {
                double g;
                if (!gap(p[2 * k], p[2 * k + 1], q[2 * k], q[2 * k + 1], g)) return false;
                sum += g * g;
                if (sum > bound) return false;
            }
            return true;
        }
        // The x gap alone, computed as pair() computes it, so the sweep stops no earlier.
        bool reach(float high, float low) const {
            const double g = static_cast<double>(low) - high;
            return g <= 0 || g * g <= bound;
        }
    };

    template <int D, class Rule, class Visit>
    void traverse(Side& a, Side& b, const Rule& rule, Visit& visit);
    template <int D, class Rule, class Visit>
    void join_lists(int depth, const Rule& rule, Visit& visit);
    template <int D, class Rule, class Visit>
    void join_self(int depth, const Rule& rule, Visit& visit);
    template <int D, class Rule, class Visit>
    void descend_pairs(int depth, const List& la, const List& lb, const Rule& rule, Visit& visit);
    template <int D, class Rule, class Visit>
    void descend_one(int depth, const List& high, const List& low, bool high_is_a, const Rule& rule, Visit& visit);
    template <class Keep>
    void load(Side& side, int block, int parent_block, int parent_level, List& out, int d, Keep keep);
    template <class Visit>
    void report(Visit& visit, int id_a, const float* mbr_a, int id_b, const float* mbr_b);
    static void sort_by_low_x(List& list, int d);
    template <class Rule, class Emit>
    static void sweep(const List& p, const List& q, int d, const Rule& rule, Emit&& emit);
    void prepare(const Side& a, const Side& b, int levels, int d);

    std::vector<Frame> frames_;
    std::vector<float> cover_;
    Side* side_a_ = nullptr;
    Side* side_b_ = nullptr;
    bool self_ = false;
    bool with_itself_ = false;
    long long pairs_ = 0;
    int d_ = 0;
};

// ---- Implementation ----

inline void SpatialJoin::List::reserve(int capacity, int d) {
    const std::size_t c = static_cast<std::size_t>(capacity);
    if (ids.size() < c) {
        ids.resize(c);
        order.resize(c);
    }
    if (mbrs.size() < 2 * static_cast<std::size_t>(d) * c) mbrs.resize(2 * static_cast<std::size_t>(d) * c);
}

inline void SpatialJoin::prepare(const Side& a, const Side& b, int levels, int d) {
    if (frames_.size() < static_cast<std::size_t>(levels)) frames_.resize(levels);
    const int cap_a = a.tree->get_capacity(), cap_b = b.tree->get_capacity();
    for (Frame& f : frames_) {
        f.a.reserve(cap_a, d);
        f.b.reserve(self_ ? cap_a : cap_b, d);
        f.pinned.reserve(std::max(cap_a, self_ ? cap_a : cap_b), d);
        if (f.seen.size() < static_cast<std::size_t>(std::max(cap_a, cap_b))) f.seen.resize(std::max(cap_a, cap_b));
    }
    if (cover_.size() < 2 * static_cast<std::size_t>(d)) cover_.resize(2 * d);
}

inline void SpatialJoin::sort_by_low_x(List& list, int d) {
    int* order = list.order.data();
    for (int i = 0; i < list.n; i++) order[i] = i;
    const float* m = list.mbrs.data();
    const std::size_t stride = 2 * static_cast<std::size_t>(d);
    std::sort(order, order + list.n, [m, stride](int x, int y) { return m[stride * x] < m[stride * y]; });
}

// Reads one node of a side (the root when parent_level < 0), counts its misses on that
// side, and keeps the entries that keep(mbr) accepts, decoded out of the block (whose
// bytes the next read may reuse). The level is checked as the window query checks it.
template <class Keep>
void SpatialJoin::load(Side& side, int block, int parent_block, int parent_level, List& out, int d, Keep keep) {
    RTree& tree = *side.tree;
    Cache* cache = tree.cache();
    const std::int64_t before = cache != nullptr ? cache->page_faults() : 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(tree.read_node_bytes(block));
    if (cache != nullptr) side.io += cache->page_faults() - before;
    const LevelExpectation expect =
        parent_level < 0 ? LevelExpectation::root() : LevelExpectation::below(parent_block, parent_level);
    const NodeView node = tree.view_node(block, bytes, expect);
    const int level = node.level();
    const int count = node.count();
    const int floats = 2 * d;
    float* m = out.mbrs.data();
    int* ids = out.ids.data();
    int n = 0;
    for (int i = 0; i < count; i++) {
        float* dst = m + static_cast<std::size_t>(floats) * n;
        node.mbr(i, dst);
        if (keep(static_cast<const float*>(dst))) ids[n++] = node.child(i);
    }
    out.n = n;
    out.level = level;
    out.block = block;
}

template <class Visit>
inline void SpatialJoin::report(Visit& visit, int id_a, const float* mbr_a, int id_b, const float* mbr_b) {
    pairs_++;
    if (self_ && id_b < id_a) {
        visit(id_b, mbr_b, id_a, mbr_a);
    } else {
        visit(id_a, mbr_a, id_b, mbr_b);
    }
}

// The plane sweep of two lists sorted by lower x bound: the entry with the lower bound
// (p's on a tie) pairs with the other list's entries from the current one on, as far as
// their lower bounds reach; so each pair is tested once. emit(i, j): p's i with q's j.
template <class Rule, class Emit>
void SpatialJoin::sweep(const List& p, const List& q, int d, const Rule& rule, Emit&& emit) {
    const int* po = p.order.data();
    const int* qo = q.order.data();
    int i = 0, j = 0;
    while (i < p.n && j < q.n) {
        const float* pm = p.mbr(po[i], d);
        const float* qm = q.mbr(qo[j], d);
        if (pm[0] <= qm[0]) {
            for (int k = j; k < q.n; k++) {
                const float* other = q.mbr(qo[k], d);
                if (!rule.reach(pm[1], other[0])) break;
                if (rule.pair(pm, other)) emit(po[i], qo[k]);
            }
            i++;
        } else {
            for (int k = i; k < p.n; k++) {
                const float* other = p.mbr(po[k], d);
                if (!rule.reach(qm[1], other[0])) break;
                if (rule.pair(other, qm)) emit(po[k], qo[j]);
            }
            j++;
        }
    }
}

// Both lists at depth `depth` (A's in frame.a, B's in frame.b), sorted.
template <int D, class Rule, class Visit>
void SpatialJoin::join_lists(int depth, const Rule& rule, Visit& visit) {
    const Frame& f = frames_[depth];
    const int d = d_;
    if (f.a.level == f.b.level) {
        if (f.a.level == 0) {
            sweep(f.a, f.b, d, rule, [&](int i, int j) { report(visit, f.a.ids[i], f.a.mbr(i, d), f.b.ids[j], f.b.mbr(j, d)); });
        } else {
            Frame& g = frames_[depth];
            g.pairs.clear();
            sweep(f.a, f.b, d, rule, [&g](int i, int j) { g.pairs.emplace_back(i, j); });
            descend_pairs<D>(depth, f.a, f.b, rule, visit);
        }
    } else if (f.a.level > f.b.level) {
        descend_one<D>(depth, f.a, f.b, true, rule, visit);
    } else {
        descend_one<D>(depth, f.b, f.a, false, rule, visit);
    }
}

// The pairs of directory entries that meet (frame.pairs: A's entry, B's entry), grouped
// by the entry of the side with fewer distinct entries among them: that entry's child is
// read once, kept to what meets the cover of its partners, and each partner's child is
// read only when something of the pinned child meets the partner, kept to what meets the
// pinned entry.
template <int D, class Rule, class Visit>
void SpatialJoin::descend_pairs(int depth, const List& la, const List& lb, const Rule& rule, Visit& visit) {
    Frame& f = frames_[depth];
    Frame& next = frames_[depth + 1];
    const int d = d_;
    std::vector<std::pair<int, int>>& pairs = f.pairs;
    if (pairs.empty()) return;
    auto distinct = [&f, &pairs](int n, bool first) {
        unsigned char* seen = f.seen.data();
        std::fill(seen, seen + n, 0);
        int count = 0;
        for (const auto& p : pairs) {
            const int k = first ? p.first : p.second;
            count += seen[k] == 0;
            seen[k] = 1;
        }
        return count;
    };
    const bool pin_a = distinct(la.n, true) <= distinct(lb.n, false);
    if (pin_a) {
        std::sort(pairs.begin(), pairs.end());
    } else {
        std::sort(pairs.begin(), pairs.end(), [](const std::pair<int, int>& x, const std::pair<int, int>& y) {
            return x.second != y.second ? x.second < y.second : x.first < y.first;
        });
    }
    const List& pinned_list = pin_a ? la : lb;
    const List& other_list = pin_a ? lb : la;
    Side& pinned_side = pin_a ? *side_a_ : *side_b_;
    Side& other_side = pin_a ? *side_b_ : *side_a_;
    List& pinned = next.pinned;
    List& kept = pin_a ? next.a : next.b;
    List& child = pin_a ? next.b : next.a;
    float* cover = cover_.data();
    const std::size_t n_pairs = pairs.size();
    for (std::size_t start = 0; start < n_pairs;) {
        const int key = pin_a ? pairs[start].first : pairs[start].second;
        std::size_t end = start;
        while (end < n_pairs && (pin_a ? pairs[end].first : pairs[end].second) == key) {
            grow_cover(cover, other_list.mbr(pin_a ? pairs[end].second : pairs[end].first, d), end == start, d);
            end++;
        }
        const float* mk = pinned_list.mbr(key, d);
        load(pinned_side, pinned_list.ids[key], pinned_list.block, pinned_list.level, pinned, d,
             [&](const float* m) { return rule.pair(m, cover); });
        if (pinned.n > 0) {
            sort_by_low_x(pinned, d);
            for (std::size_t t = start; t < end; t++) {
                const int j = pin_a ? pairs[t].second : pairs[t].first;
                const float* mj = other_list.mbr(j, d);
                // The pinned child's entries that meet the partner, in sorted order.
                kept.n = 0;
                for (int s = 0; s < pinned.n; s++) {
                    const int i = pinned.order[s];
                    const float* m = pinned.mbr(i, d);
                    if (rule.pair(m, mj)) kept.append(m, pinned.ids[i], d);
                }
                if (kept.n == 0) continue;
                kept.level = pinned.level;
                kept.block = pinned.block;
                load(other_side, other_list.ids[j], other_list.block, other_list.level, child, d,
                     [&](const float* m) { return rule.pair(m, mk); });
                if (child.n == 0) continue;
                sort_by_low_x(child, d);
                join_lists<D>(depth + 1, rule, visit);
            }
        }
        start = end;
    }
}

// The higher list's entries descend alone: each one's child against the lower list's
// entries that meet it, its own entries kept to what meets their cover.
template <int D, class Rule, class Visit>
void SpatialJoin::descend_one(int depth, const List& high, const List& low, bool high_is_a, const Rule& rule,
                              Visit& visit) {
    Frame& next = frames_[depth + 1];
    List& child = high_is_a ? next.a : next.b;
    List& kept = high_is_a ? next.b : next.a;
    Side& side = high_is_a ? *side_a_ : *side_b_;
    const int d = d_;
    float* cover = cover_.data();
    for (int s = 0; s < high.n; s++) {
        const int i = high.order[s];
        const float* mh = high.mbr(i, d);
        // Copied in sorted order, so the kept list is sorted as it stands.
        kept.n = 0;
        for (int t = 0; t < low.n; t++) {
            const int j = low.order[t];
            const float* ml = low.mbr(j, d);
            if (!(high_is_a ? rule.pair(mh, ml) : rule.pair(ml, mh))) continue;
            grow_cover(cover, ml, kept.n == 0, d);
            kept.append(ml, low.ids[j], d);
        }
        if (kept.n == 0) continue;
        kept.level = low.level;
        kept.block = low.block;
        load(side, high.ids[i], high.block, high.level, child, d, [&](const float* m) {
            return high_is_a ? rule.pair(m, cover) : rule.pair(cover, m);
        });
        if (child.n == 0) continue;
        sort_by_low_x(child, d);
        join_lists<D>(depth + 1, rule, visit);
    }
}

// One node of a self-join against itself, its entries in frame.a, sorted: each entry's
// child with itself (read once), and each pair of distinct entries that meet once.
template <int D, class Rule, class Visit>
void SpatialJoin::join_self(int depth, const Rule& rule, Visit& visit) {
    Frame& f = frames_[depth];
    const List& x = f.a;
    const int d = d_;
    const int* order = x.order.data();
    f.pairs.clear();
    for (int s = 0; s < x.n; s++) {
        const int i = order[s];
        const float* mi = x.mbr(i, d);
        if (x.level == 0) {
            if (with_itself_) report(visit, x.ids[i], mi, x.ids[i], mi);
        } else {
            Frame& next = frames_[depth + 1];
            load(*side_a_, x.ids[i], x.block, x.level, next.a, d, [](const float* m) { return m[0] == m[0]; });
            if (next.a.n > 0) {
                sort_by_low_x(next.a, d);
                join_self<D>(depth + 1, rule, visit);
            }
        }
        for (int t = s + 1; t < x.n; t++) {
            const int k = order[t];
            const float* mk = x.mbr(k, d);
            if (!rule.reach(mi[1], mk[0])) break;
            if (!rule.pair(mi, mk)) continue;
            if (x.level == 0) {
                report(visit, x.ids[i], mi, x.ids[k], mk);
            } else {
                // In slot order, so that which entry is pinned does not hang on the sort.
                f.pairs.emplace_back(std::min(i, k), std::max(i, k));
            }
        }
    }
    if (x.level > 0) descend_pairs<D>(depth, x, x, rule, visit);
}

template <int D, class Rule, class Visit>
void SpatialJoin::traverse(Side& a, Side& b, const Rule& rule, Visit& visit) {
    const int d = d_;
    // Kept whole, but for an entry whose lower x bound is not a number: it meets nothing,
    // and the sort needs keys that order.
    auto sortable = [](const float* m) { return m[0] == m[0]; };
    // The root levels are known only once read: read into a scratch frame first.
    if (frames_.empty()) frames_.resize(1);
    frames_[0].a.reserve(a.tree->get_capacity(), d);
    frames_[0].b.reserve(b.tree->get_capacity(), d);
    load(a, a.tree->root, -1, -1, frames_[0].a, d, sortable);
    if (frames_[0].a.n == 0) return;
    const int level_a = frames_[0].a.level;
    if (self_) {
        prepare(a, b, level_a + 1, d);
        sort_by_low_x(frames_[0].a, d);
        join_self<D>(0, rule, visit);
    } else {
        load(b, b.tree->root, -1, -1, frames_[0].b, d, sortable);
        if (frames_[0].b.n == 0) return;
        // Every step down lowers at least one side's level.
        prepare(a, b, level_a + frames_[0].b.level + 1, d);
        sort_by_low_x(frames_[0].a, d);
        sort_by_low_x(frames_[0].b, d);
        join_lists<D>(0, rule, visit);
    }
}

template <class Visit>
JoinCounts SpatialJoin::run(RTree& a, RTree& b, const JoinOptions& options, Visit&& visit) {
    if (a.dimension != b.dimension)
        throw Error(ErrorKind::bad_argument, "SpatialJoin: the trees differ in dimension (" +
                                                 std::to_string(a.dimension) + " and " +
                                                 std::to_string(b.dimension) + ")\n");
    if (!(options.within >= 0) || std::isinf(options.within))
        throw Error(ErrorKind::bad_argument, "SpatialJoin: the distance must be a finite number >= 0\n");
    Side sa{&a}, sb{&b};
    side_a_ = &sa;
    side_b_ = &b == &a ? &sa : &sb;
    self_ = &a == &b;
    with_itself_ = options.with_itself;
    pairs_ = 0;
    d_ = a.dimension;
    if (options.within > 0) {
        const double bound = options.within * options.within;
        if (d_ == 2) {
            traverse<2>(sa, *side_b_, Within<2>{2, bound}, visit);
        } else {
            traverse<0>(sa, *side_b_, Within<0>{d_, bound}, visit);
        }
    } else if (d_ == 2) {
        traverse<2>(sa, *side_b_, Meet<2>{2}, visit);
    } else {
        traverse<0>(sa, *side_b_, Meet<0>{d_}, visit);
    }
    JoinCounts counts;
    counts.pairs = pairs_;
    counts.io_a = sa.io;
    counts.io_b = self_ ? 0 : sb.io;
    side_a_ = side_b_ = nullptr;
    return counts;
}

}  // namespace quillon
