// model_soak: random insertions and deletions on a stored tree, through quillon::Index
// as a user makes them, checked against a brute-force model of what the tree should hold.
//
// usage: model_soak TREE_FILE OPERATIONS SEED [DIM BLOCK_LENGTH CACHE_BLOCKS CHECK_EVERY]
// The operations alternate between growing, shrinking and balanced phases (so the tree
// grows deep, empties out and regrows); deletions name a stored object (and now and then
// one that is not there). Every CHECK_EVERY operations the tree's structure is checked,
// its counts compared with the model, and window queries and k-nearest searches of each
// discipline answered and compared with brute force over the model: the window query's
// objects in both forms with the rectangles it hands back, the searches' k distances and
// the stored rectangles of the objects they name. Every fifth check closes and reopens the tree. Prints the figures;
// exits 1 at the first disagreement (after saying what it was), 2 on bad usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <quillon/quillon.h>

namespace {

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

// The brute force's distance: the squared minimum distance from the point to the box,
// as a search ranks by it: term by term in dimension order, each square (exact in a
// double) added in double and the sum rounded to a float.
float squared_distance(const float* p, const std::vector<float>& m) {
    float sum = 0.0f;
    for (std::size_t i = 0; 2 * i < m.size(); i++) {
        const float gap = p[i] < m[2 * i] ? m[2 * i] - p[i] : (p[i] > m[2 * i + 1] ? p[i] - m[2 * i + 1] : 0.0f);
        sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(gap) * static_cast<double>(gap));
    }
    return sum;
}

class Soak {
public:
    Soak(const char* file, unsigned seed, int dim, int block_length, int cache_blocks)
        : file_(file), rng_(seed), d_(dim) {
        std::remove(file);
        options_.block_length = block_length;
        options_.cache_blocks = cache_blocks;
        index_ = quillon::Index::create(file, d_, options_);
    }

    ~Soak() {
        if (index_ != nullptr) index_->close();
    }

    void step(long long op, long long total) {
        // Phases of a tenth of the run: grow, grow, shrink, balanced, ...
        static const int insert_share[] = {65, 65, 33, 50};
        const int phase = static_cast<int>((op * 10 / std::max(total, 1LL)) % 4);
        const bool insert = model_.empty() || static_cast<int>(rng_() % 100) < insert_share[phase];
        if (insert) {
            Object o{next_id_++, random_mbr()};
            index_->insert(o.id, o.mbr);
            where_[o.id] = model_.size();
            model_.push_back(std::move(o));
            figures.inserts++;
        } else if (rng_() % 20 == 0) {
            const int absent = -1 - static_cast<int>(rng_() % 1000);  // never stored
            if (index_->erase(absent, random_mbr())) fail("deleted an object that was never stored");
            figures.misses++;
        } else {
            const std::size_t i = rng_() % model_.size();
            const int id = model_[i].id;
            if (!index_->erase(id, model_[i].mbr)) fail("object " + std::to_string(id) + " could not be deleted");
            where_.erase(id);
            if (i + 1 != model_.size()) {
                model_[i] = std::move(model_.back());
                where_[model_[i].id] = i;
            }
            model_.pop_back();
            figures.deletes++;
        }
        figures.largest = std::max(figures.largest, model_.size());
    }

    void check(bool reopen) {
        figures.checks++;
        const quillon::CheckReport report = index_->check_report();
        if (!report.ok()) fail("check: " + report.problems.front());
        // The objects the walk over every node reached, and the count the header keeps.
        if (report.data_count != static_cast<long long>(model_.size()) ||
            index_->data_count() != static_cast<int>(model_.size()))
            fail("the tree holds " + std::to_string(report.data_count) + " objects (its header says " +
                 std::to_string(index_->data_count()) + "), the model " + std::to_string(model_.size()));
        for (int q = 0; q < 12; q++) window(q);
        for (int k : {1, 10, 50})
            for (quillon::Discipline discipline :
                 {quillon::Discipline::best_first, quillon::Discipline::depth_first,
                  quillon::Discipline::memory_bounded})
                nearest(k, discipline);
        if (reopen) {
            index_->close();
            index_ = quillon::Index::open(file_, options_);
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

    // Both forms of the window query: the visitor's objects (with the stored boxes it
    // hands over) and the vector's ascending ids, against brute force over the model.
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
        std::vector<int> got;
        index_->window(w, [&](int id, const float* box) {
            auto it = where_.find(id);
            if (it == where_.end()) fail("window query " + std::to_string(q) + " answered object " +
                                         std::to_string(id) + ", not stored");
            const std::vector<float>& m = model_[it->second].mbr;
            if (!std::equal(m.begin(), m.end(), box))
                fail("window query " + std::to_string(q) + " answered object " + std::to_string(id) +
                     " with another rectangle");
            got.push_back(id);
        });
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
        if (index_->window(w) != want)
            fail("window query " + std::to_string(q) + ": the id list differs from the visited objects");
        figures.windows++;
        figures.window_hits += static_cast<long long>(got.size());
    }

    // A k-nearest search of the discipline (its default heap) for a random point: the
    // objects it names are stored with the rectangles it hands back, none twice, each
    // with its own distance, and the k distances are brute force's.
    void nearest(int k, quillon::Discipline discipline) {
        std::vector<float> p(static_cast<std::size_t>(d_));
        for (float& c : p) c = coordinate();
        std::vector<float> query(4 * static_cast<std::size_t>(d_));
        index_->point_record(p.data(), query.data());
        quillon::SearchOptions options;
        options.discipline = discipline;
        std::vector<int> ids(static_cast<std::size_t>(k));
        std::vector<float> values(static_cast<std::size_t>(k));
        std::vector<float> boxes(2 * static_cast<std::size_t>(d_) * k);
        int io = 0;
        const int filled = index_->nearest(query.data(), k, options, ids.data(), values.data(), boxes.data(), io);
        static const char* const names[] = {"best-first", "depth-first", "memory-bounded"};
        const std::string what = std::string(names[static_cast<int>(discipline)]) + " search for " + std::to_string(k);
        const int expected = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(k), model_.size()));
        if (filled != expected)
            fail(what + " filled " + std::to_string(filled) + " results, " + std::to_string(expected) + " expected");
        std::vector<float> got, want;
        for (int i = 0; i < filled; i++) {
            auto it = where_.find(ids[i]);
            if (it == where_.end()) fail(what + " answered object " + std::to_string(ids[i]) + ", not stored");
            const Object& o = model_[it->second];
            if (!std::equal(o.mbr.begin(), o.mbr.end(), boxes.begin() + 2 * static_cast<std::ptrdiff_t>(d_) * i))
                fail(what + " answered object " + std::to_string(o.id) + " with another rectangle");
            const float distance = squared_distance(p.data(), o.mbr);
            if (values[i] != distance) fail(what + " gave object " + std::to_string(o.id) + " another distance");
            got.push_back(distance);
        }
        std::vector<int> sorted_ids(ids.begin(), ids.begin() + filled);
        std::sort(sorted_ids.begin(), sorted_ids.end());
        if (std::adjacent_find(sorted_ids.begin(), sorted_ids.end()) != sorted_ids.end())
            fail(what + " answered an object twice");
        for (const Object& o : model_) want.push_back(squared_distance(p.data(), o.mbr));
        std::sort(want.begin(), want.end());
        want.resize(static_cast<std::size_t>(expected));
        if (!std::is_sorted(got.begin(), got.end())) fail(what + ": the results are not nearest first");
        if (got != want) fail(what + ": the distances differ from brute force");
        figures.searches++;
    }

    std::string file_;
    std::mt19937_64 rng_;
    int d_;
    quillon::Options options_;
    std::unique_ptr<quillon::Index> index_;
    std::vector<Object> model_;
    std::unordered_map<int, std::size_t> where_;  // an object's place in model_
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
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
