// model_soak: random insertions and deletions on a stored tree, checked against a
// brute-force model of what the tree should hold.
//
// usage: model_soak TREE_FILE OPERATIONS SEED [DIM BLOCK_LENGTH CACHE_BLOCKS CHECK_EVERY]
// The operations alternate between growing, shrinking and balanced phases (so the tree
// grows deep, empties out and regrows); deletions name a stored object (and now and then
// one that is not there). Every CHECK_EVERY operations the tree's structure is checked,
// its counts compared with the model, and window queries and k-nearest searches of each
// discipline answered and compared with brute force over the model: the window query's
// identifiers as a multiset, the searches' k distances and the stored rectangles of the
// objects they name. Every fifth check closes and reopens the tree. Prints the figures;
// exits 1 at the first disagreement (after saying what it was), 2 on bad usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "containers/heap.h"
#include "containers/lin_list.h"
#include "geometry/distance.h"
#include "geometry/kernels.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "rtree/tree_check.h"
#include "storage/cache.h"
#include "search/nearest_search.h"

namespace {

using quillon::Entry;
using quillon::RTree;

constexpr float kSpace = 10000.0f;

struct Object {
    int id;
    std::vector<float> mbr;
};

struct Figures {
    long long inserts = 0, deletes = 0, misses = 0, checks = 0, windows = 0, window_hits = 0, searches = 0,
              reopens = 0;
    std::size_t largest = 0;
};

class Soak {
public:
    Soak(const char* file, unsigned seed, int dim, int block_length, int cache_blocks)
        : file_(file), rng_(seed), d_(dim), block_length_(block_length), cache_blocks_(cache_blocks) {
        std::remove(file);
        cache_.reset(new quillon::Cache(cache_blocks_, block_length_));
        tree_.reset(new RTree(file, block_length_, cache_.get(), d_));
    }

    ~Soak() {
        if (tree_ != nullptr) tree_->close();
        tree_.reset();
        cache_.reset();
    }

    void step(long long op, long long total) {
        // Phases of a tenth of the run: grow, grow, shrink, balanced, ...
        static const int insert_share[] = {65, 65, 33, 50};
        const int phase = static_cast<int>((op * 10 / std::max(total, 1LL)) % 4);
        const bool insert = model_.empty() || static_cast<int>(rng_() % 100) < insert_share[phase];
        if (insert) {
            Object o{next_id_++, random_mbr()};
            std::unique_ptr<Entry> e(new Entry(d_, nullptr));
            e->child = o.id;
            std::copy(o.mbr.begin(), o.mbr.end(), e->mbr);
            tree_->insert(std::move(e));
            index_[o.id] = model_.size();
            model_.push_back(std::move(o));
            figures.inserts++;
        } else if (rng_() % 20 == 0) {
            Entry e(d_, nullptr);
            e.child = -1 - static_cast<int>(rng_() % 1000);  // never stored
            const std::vector<float> m = random_mbr();
            std::copy(m.begin(), m.end(), e.mbr);
            if (tree_->delete_entry(e)) fail("deleted an object that was never stored");
            tree_->release_root();
            figures.misses++;
        } else {
            const std::size_t i = rng_() % model_.size();
            Entry e(d_, nullptr);
            e.child = model_[i].id;
            std::copy(model_[i].mbr.begin(), model_[i].mbr.end(), e.mbr);
            if (!tree_->delete_entry(e)) fail("object " + std::to_string(e.child) + " could not be deleted");
            index_.erase(model_[i].id);
            if (i + 1 != model_.size()) {
                model_[i] = std::move(model_.back());
                index_[model_[i].id] = i;
            }
            model_.pop_back();
            figures.deletes++;
        }
        figures.largest = std::max(figures.largest, model_.size());
    }

    void check(bool reopen) {
        figures.checks++;
        const quillon::TreeReport report = quillon::check_tree(*tree_);
        if (!report.ok()) fail("check: " + report.problems.front());
        if (report.data_entries != static_cast<long long>(model_.size()) ||
            tree_->data_count != static_cast<int>(model_.size()))
            fail("the tree holds " + std::to_string(report.data_entries) + " objects, the model " +
                 std::to_string(model_.size()));
        for (int q = 0; q < 12; q++) window(q);
        for (int k : {1, 10, 50})
            for (int discipline = 0; discipline < 3; discipline++) nearest(k, discipline);
        if (reopen) {
            tree_->close();
            tree_.reset();
            cache_.reset(new quillon::Cache(cache_blocks_, block_length_));
            tree_.reset(new RTree(file_.c_str(), cache_.get()));
            figures.reopens++;
        }
    }

    std::size_t size() const { return model_.size(); }
    Figures figures;

private:
    [[noreturn]] void fail(const std::string& what) {
        std::fprintf(stderr, "model_soak: after %lld insertions and %lld deletions: %s\n", figures.inserts,
                     figures.deletes, what.c_str());
        std::exit(1);
    }

    float coordinate() {
        // Some objects share coordinates exactly, so ties occur.
        if (rng_() % 8 == 0) return static_cast<float>(rng_() % 100) * 100.0f;
        return std::uniform_real_distribution<float>(0.0f, kSpace)(rng_);
    }

    std::vector<float> random_mbr() {
        std::vector<float> m(2 * static_cast<std::size_t>(d_));
        const bool point = rng_() % 4 == 0;
        for (int i = 0; i < d_; i++) {
            const float lo = coordinate();
            m[2 * i] = lo;
            m[2 * i + 1] = point ? lo : lo + std::uniform_real_distribution<float>(0.0f, 60.0f)(rng_);
        }
        return m;
    }

    void window(int q) {
        std::vector<float> w(2 * static_cast<std::size_t>(d_));
        for (int i = 0; i < d_; i++) {
            if (q == 0) {  // everything
                w[2 * i] = -1.0f;
                w[2 * i + 1] = kSpace + 100.0f;
            } else {
                const float side = q < 6 ? 200.0f : 2000.0f;
                w[2 * i] = coordinate();
                w[2 * i + 1] = w[2 * i] + (q == 11 ? 0.0f : side);
            }
        }
        quillon::LinList found;
        tree_->range_query(w.data(), &found);
        std::vector<int> got;
        for (quillon::ListItem* it = found.move_to_first(); it != nullptr; it = found.move_to_next()) got.push_back(it->id);
        std::vector<int> want;
        for (const Object& o : model_) {
            bool meets = true;
            for (int i = 0; i < d_ && meets; i++) meets = w[2 * i] <= o.mbr[2 * i + 1] && w[2 * i + 1] >= o.mbr[2 * i];
            if (meets) want.push_back(o.id);
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        if (got != want)
            fail("window query " + std::to_string(q) + " answered " + std::to_string(got.size()) + " objects, " +
                 std::to_string(want.size()) + " expected");
        figures.windows++;
        figures.window_hits += static_cast<long long>(got.size());
    }

    void nearest(int k, int discipline) {
        std::vector<float> p(static_cast<std::size_t>(d_));
        for (float& c : p) c = coordinate();
        std::vector<float> query(4 * static_cast<std::size_t>(d_), 0.0f);
        for (int i = 0; i < d_; i++) query[2 * i] = query[2 * i + 1] = p[i];
        std::unique_ptr<Entry[]> results(new Entry[static_cast<std::size_t>(k)]);
        for (int i = 0; i < k; i++) results[i].init(d_, nullptr);
        int filled = 0;
        using quillon::mindist_data_kernel;
        using quillon::mindist_dir_kernel;
        quillon::NearestSearch search(*tree_);
        if (discipline == 0) {
            filled = search.knn_best_first(query.data(), k, results.get(), quillon::kDefaultHeapCapacity,
                                           quillon::kDefaultHeapThreshold, quillon::kDefaultPageEntries,
                                           mindist_data_kernel, mindist_dir_kernel);
        } else if (discipline == 1) {
            filled = search.knn_depth_first(query.data(), k, results.get(), quillon::kBoundedHeapCapacity,
                                            mindist_data_kernel, mindist_dir_kernel);
        } else {
            filled = search.knn_memory_bounded(query.data(), k, results.get(), quillon::kBoundedHeapCapacity,
                                               mindist_data_kernel, mindist_dir_kernel);
        }
        static const char* const names[] = {"best-first", "depth-first", "memory-bounded"};
        const std::string what = std::string(names[discipline]) + " search for " + std::to_string(k);
        const int expected = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(k), model_.size()));
        if (filled != expected)
            fail(what + " filled " + std::to_string(filled) + " results, " + std::to_string(expected) + " expected");
        std::vector<float> got, want;
        std::vector<int> ids;
        for (int i = 0; i < filled; i++) {
            auto it = index_.find(results[i].child);
            if (it == index_.end()) fail(what + " answered object " + std::to_string(results[i].child) + ", not stored");
            const Object& o = model_[it->second];
            if (!std::equal(o.mbr.begin(), o.mbr.end(), results[i].mbr))
                fail(what + " answered object " + std::to_string(o.id) + " with another rectangle");
            ids.push_back(o.id);
            got.push_back(quillon::mindist_sq(p.data(), o.mbr.data(), d_));
        }
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) fail(what + " answered an object twice");
        for (const Object& o : model_) want.push_back(quillon::mindist_sq(p.data(), o.mbr.data(), d_));
        std::sort(want.begin(), want.end());
        want.resize(static_cast<std::size_t>(expected));
        std::sort(got.begin(), got.end());
        if (got != want) fail(what + ": the distances differ from brute force");
        figures.searches++;
    }

    std::string file_;
    std::mt19937_64 rng_;
    int d_;
    int block_length_;
    int cache_blocks_;
    std::unique_ptr<quillon::Cache> cache_;
    std::unique_ptr<RTree> tree_;
    std::vector<Object> model_;
    std::unordered_map<int, std::size_t> index_;
    int next_id_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 8) {
        std::fprintf(stderr,
                     "usage: model_soak TREE_FILE OPERATIONS SEED [DIM BLOCK_LENGTH CACHE_BLOCKS CHECK_EVERY]\n");
        return 2;
    }
    const long long ops = std::atoll(argv[2]);
    const unsigned seed = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    const int dim = argc > 4 ? std::atoi(argv[4]) : 2;
    const int block_length = argc > 5 ? std::atoi(argv[5]) : 1024;
    const int cache_blocks = argc > 6 ? std::atoi(argv[6]) : 100;
    const long long every = argc > 7 ? std::atoll(argv[7]) : 20000;
    if (ops < 1 || dim < 1 || block_length < 64 || cache_blocks < 0 || every < 1) {
        std::fprintf(stderr, "model_soak: bad argument\n");
        return 2;
    }
    try {
        Soak soak(argv[1], seed, dim, block_length, cache_blocks);
        for (long long op = 1; op <= ops; op++) {
            soak.step(op, ops);
            if (op % every == 0 || op == ops) soak.check(soak.figures.checks % 5 == 4);
        }
        const Figures& f = soak.figures;
        std::fprintf(stderr,
                     "model_soak: %lld operations (%lld insertions, %lld deletions, %lld deletions of absent "
                     "objects), largest %zu objects, final %zu; %lld checks, %lld window queries (%lld answers), "
                     "%lld k-nearest searches, %lld reopenings; 0 disagreements\n",
                     ops, f.inserts, f.deletes, f.misses, f.largest, soak.size(), f.checks, f.windows,
                     f.window_hits, f.searches, f.reopens);
    } catch (const quillon::Error& e) {
        quillon::print_error(e);
        return 1;
    }
    return 0;
}
