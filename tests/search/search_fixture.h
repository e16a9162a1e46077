// Test support for the nearest-neighbour searches: seeded random trees behind a cache,
// an in-memory image of a tree's nodes, brute-force answers, and a step-by-step
// simulation of the three traversal disciplines that counts the node reads a search
// must make. The simulation keeps its own pending list (no Heap), so it checks the
// searches' I/O independently of their code.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "geometry/kernels.h"
#include "geometry/mbr.h"
#include "rtree/rtree.h"
#include "storage/cache.h"
#include "support/expect_error.h"
#include "support/scratch_dir.h"

namespace quillon {
namespace search_testing {

constexpr float kNever = 1e20f;

struct Object {
    int id;
    std::vector<float> mbr;  // 2*d
};

// n objects with pairwise distinct coordinates in every dimension, in [0, 1000)^d;
// side 0 makes points.
inline std::vector<Object> random_objects(unsigned seed, int n, int d, float max_side) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f), side(0.0f, max_side);
    std::vector<std::set<float>> used(d);
    std::vector<Object> out;
    for (int i = 0; i < n; ++i) {
        Object o{i + 1, std::vector<float>(2 * d)};
        for (int k = 0; k < d; ++k) {
            float x;
            do x = pos(rng);
            while (!used[k].insert(x).second);
            o.mbr[2 * k] = x;
            o.mbr[2 * k + 1] = max_side > 0.0f ? x + side(rng) : x;
        }
        out.push_back(std::move(o));
    }
    return out;
}

inline void insert_object(RTree& tree, const Object& o) {
    const int d = static_cast<int>(o.mbr.size() / 2);
    auto e = std::make_unique<Entry>(d, nullptr);
    e->child = o.id;
    std::copy(o.mbr.begin(), o.mbr.end(), e->mbr);
    tree.insert(std::move(e));
}

// The 4*d-float buffer a search hands to the kernels for a stored MBR.
inline std::vector<float> operand(const float* mbr, int d) {
    std::vector<float> b(4 * d, 0.0f);
    std::copy(mbr, mbr + 2 * d, b.begin());
    return b;
}

// A result list whose slots carry a recognisable child so unfilled ones can be told apart.
constexpr int kUnfilled = -7;
inline std::unique_ptr<Entry[]> result_list(int k, int d) {
    std::unique_ptr<Entry[]> res(new Entry[k]);
    for (int i = 0; i < k; ++i) {
        res[i].init(d, nullptr);
        res[i].child = kUnfilled;
        std::fill(res[i].mbr, res[i].mbr + 2 * d, -1.0f);
    }
    return res;
}

struct NodeImage {
    int level = 0;
    std::vector<float> mbrs;  // entry i at 2*d*i
    std::vector<int> children;
    int count() const { return static_cast<int>(children.size()); }
};

// A tree of random objects in a temporary file behind a cache of cache_blocks blocks.
class SearchTree {
public:
    SearchTree(unsigned seed, int n, int d, int block_length, float max_side = 0.0f, int cache_blocks = 0)
        : d_(d), block_length_(block_length), objects_(random_objects(seed, n, d, max_side)) {
        cache_ = std::make_unique<Cache>(cache_blocks, block_length);
        tree_ = std::make_unique<RTree>(dir_.file("tree.rt").c_str(), block_length, cache_.get(), d);
        for (const Object& o : objects_) insert_object(*tree_, o);
    }
    ~SearchTree() {
        tree_.reset();
        cache_.reset();
    }

    RTree& tree() { return *tree_; }
    Cache& cache() { return *cache_; }
    int d() const { return d_; }
    int block_length() const { return block_length_; }
    const std::vector<Object>& objects() const { return objects_; }
    const Object& object(int id) const { return objects_.at(id - 1); }

    // Every node, read once through the tree (the reads count as faults, so take it before measuring).
    const std::map<int, NodeImage>& image() {
        if (image_.empty()) load_image(tree_->root);
        return image_;
    }

private:
    void load_image(int block) {
        std::unique_ptr<RTNode> node = tree_->read_node(block);
        NodeImage& im = image_[block];
        im.level = node->level;
        for (int i = 0; i < node->entry_count; ++i) {
            im.mbrs.insert(im.mbrs.end(), node->entries[i].mbr, node->entries[i].mbr + 2 * d_);
            im.children.push_back(node->entries[i].child);
        }
        node.reset();
        if (im.level > 0) {
            std::vector<int> kids = im.children;
            for (int c : kids) load_image(c);
        }
    }

    testing_support::ScratchDir dir_;
    int d_;
    int block_length_;
    std::vector<Object> objects_;
    std::unique_ptr<Cache> cache_;
    std::unique_ptr<RTree> tree_;
    std::map<int, NodeImage> image_;
};

// A query record: window [low, low + width] in every dimension with edge velocities
// (vlow, vhigh) per dimension; the point kernels read only the low corner.
inline std::vector<float> query_record(const std::vector<float>& low, float width, float vlow = 0.0f,
                                       float vhigh = 0.0f) {
    const int d = static_cast<int>(low.size());
    std::vector<float> q(4 * d);
    for (int i = 0; i < d; ++i) {
        q[2 * i] = low[i];
        q[2 * i + 1] = low[i] + width;
        q[2 * d + 2 * i] = vlow;
        q[2 * d + 2 * i + 1] = vhigh;
    }
    return q;
}

struct Ranked {
    float value;
    int id;
};

// All objects with a data-kernel value below the float 1e20, ascending, ties in object order.
inline std::vector<Ranked> brute_force(const std::vector<Object>& objects, Kernel data_kernel, const float* query,
                                       int d) {
    std::vector<Ranked> all;
    for (const Object& o : objects) {
        std::vector<float> b = operand(o.mbr.data(), d);
        const float v = data_kernel(b.data(), query, nullptr, d);
        if (v < kNever) all.push_back({v, o.id});
    }
    std::stable_sort(all.begin(), all.end(), [](const Ranked& x, const Ranked& y) { return x.value < y.value; });
    return all;
}

enum class Discipline { best_first, depth_first, memory_bounded };

// What a simulated search does: its discipline, the number of result values kept, how an
// entry found in a node of a given level is valued, and the draining and zero rules.
struct SimPlan {
    Discipline discipline = Discipline::best_first;
    int k = 1;
    std::function<float(const float* mbr, int level)> value;
    bool reject_zero = false;    // a data value of 0 is never recorded
    bool window = false;         // every directory entry is kept and drained against `window_mbr`
    const float* window_mbr = nullptr;
    int hb_capacity = 0;
    int hb_fanout = 0;
};

struct SimResult {
    int reads = 0;
    bool hb_stuck = false;  // the memory-bounded choice found no eligible entry
    std::vector<float> best;
};

inline SimResult simulate(const std::map<int, NodeImage>& image, int root, int d, const SimPlan& plan) {
    struct Pending {
        float key;
        int level;
        int child;
        const float* mbr;
        long seq;
    };
    SimResult r;
    r.best.assign(plan.k, kNever);
    std::vector<Pending> pending;
    long seq = 0;

    std::function<int(int)> range_reads = [&](int block) {
        const NodeImage& n = image.at(block);
        int reads = 1;
        if (n.level > 0)
            for (int i = 0; i < n.count(); ++i)
                if (mbrs_intersect(d, &n.mbrs[2 * d * i], plan.window_mbr)) reads += range_reads(n.children[i]);
        return reads;
    };
    auto drain = [&](const Pending& p) {
        if (mbrs_intersect(d, p.mbr, plan.window_mbr)) r.reads += range_reads(p.child);
    };
    auto take = [&](bool by_level) {
        size_t m = 0;
        for (size_t i = 1; i < pending.size(); ++i) {
            const Pending& a = pending[i];
            const Pending& b = pending[m];
            bool less = by_level ? (a.level < b.level || (a.level == b.level && a.key < b.key))
                                 : a.key < b.key;
            if (less) m = i;  // on ties the earlier insertion (smaller index) stays
        }
        Pending p = pending[m];
        pending.erase(pending.begin() + m);
        return p;
    };

    int next = root;
    while (next != -1) {
        const NodeImage& n = image.at(next);
        ++r.reads;
        for (int i = 0; i < n.count(); ++i) {
            const float* mbr = &n.mbrs[2 * d * i];
            const float v = plan.value(mbr, n.level);
            if (n.level == 0) {
                if (v < r.best[plan.k - 1] && !(plan.reject_zero && v == 0.0f)) {
                    auto pos = std::upper_bound(r.best.begin(), r.best.end(), v);
                    r.best.insert(pos, v);
                    r.best.pop_back();
                    if (plan.window && plan.discipline == Discipline::best_first) pending.push_back({v, 0, n.children[i], mbr, seq++});
                }
            } else if (plan.window || static_cast<double>(v) < 1e20) {
                pending.push_back({v, n.level, n.children[i], mbr, seq++});
            }
        }
        next = -1;
        switch (plan.discipline) {
            case Discipline::best_first:
                while (!pending.empty()) {
                    Pending p = take(false);
                    if (plan.window && p.level == 0) continue;
                    if (p.key <= r.best[plan.k - 1]) {
                        next = p.child;
                        break;
                    }
                    if (!plan.window) {
                        pending.clear();
                        break;
                    }
                    drain(p);
                }
                break;
            case Discipline::depth_first:
                while (!pending.empty()) {
                    Pending p = take(true);
                    if (p.key <= r.best[plan.k - 1]) {
                        next = p.child;
                        break;
                    }
                    if (plan.window) drain(p);
                }
                break;
            case Discipline::memory_bounded: {
                const float bound = r.best[plan.k - 1];
                pending.erase(std::remove_if(pending.begin(), pending.end(),
                                             [&](const Pending& p) { return !(p.key <= bound); }),
                              pending.end());
                if (pending.empty()) break;
                std::vector<size_t> order(pending.size());
                for (size_t i = 0; i < order.size(); ++i) order[i] = i;
                std::stable_sort(order.begin(), order.end(),
                                 [&](size_t a, size_t b) { return pending[a].key < pending[b].key; });
                const long free_slots = plan.hb_capacity - static_cast<long>(pending.size());
                bool chosen = false;
                for (size_t i : order) {
                    if (free_slots > static_cast<long>(plan.hb_fanout - 1) * (pending[i].level - 1)) {
                        next = pending[i].child;
                        pending.erase(pending.begin() + i);
                        chosen = true;
                        break;
                    }
                }
                if (!chosen) {
                    r.hb_stuck = true;
                    return r;
                }
                break;
            }
        }
    }
    return r;
}

// A value function for the k-nearest form of a kernel pair.
inline std::function<float(const float*, int)> knn_values(Kernel data_kernel, Kernel dir_kernel, const float* query,
                                                          int d) {
    return [=](const float* mbr, int level) {
        std::vector<float> b = operand(mbr, d);
        return (level == 0 ? data_kernel : dir_kernel)(b.data(), query, nullptr, d);
    };
}

inline int hb_fanout_for(int block_length, int d) { return (block_length - 5) / (8 * d + 4) - 2; }

}  // namespace search_testing
}  // namespace quillon
