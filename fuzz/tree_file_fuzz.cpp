// Fuzz target: a tree file of arbitrary bytes, opened through quillon::Index and put
// through a window query (the vector and the visitor form, which must agree, and the
// list query as their oracle), a k-nearest search of each discipline, a browse by
// distance, a spatial self-join (plain and within a distance), the structural check and
// the statistics, an insertion and a deletion. Each operation gets a fresh copy of the
// file and a fresh index, so a failure of one never hides the others. The library may
// refuse the file with a quillon::Error; anything else (a crash, a sanitizer report, a
// hang, a leak, two forms of the window query disagreeing) is a finding.
#include <quillon/quillon.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "list_query_oracle.h"

namespace {

using quillon::Discipline;
using quillon::Index;

enum class Step { window, bf_knn, df_knn, hb_knn, browse, join, check, insert, remove };
constexpr Step kSteps[] = {Step::window, Step::bf_knn, Step::df_knn, Step::hb_knn, Step::browse,
                           Step::join,   Step::check,  Step::insert, Step::remove};
constexpr int kNeighbours = 3;
// Small enough that a fuzzed file cannot make a search's heap the memory limit.
constexpr int kHeapCapacity = 64;

void nearest(Index& index, const std::vector<float>& point, Discipline discipline) {
    quillon::SearchOptions options;
    options.discipline = discipline;
    options.heap_capacity = kHeapCapacity;
    index.nearest(point, kNeighbours, options);
}

void run_step(Index& index, Step step) {
    const std::size_t d = static_cast<std::size_t>(index.dimension());
    // A window over everything and a point at 500 in every dimension.
    std::vector<float> window(2 * d);
    for (std::size_t i = 0; i < d; i++) {
        window[2 * i] = -1e30f;
        window[2 * i + 1] = 1e30f;
    }
    const std::vector<float> point(d, 500.0f);
    switch (step) {
        case Step::window: {
            // The ascending ids are the visited ones, sorted, and the count is theirs,
            // up to the same refusal if there is one.
            std::vector<int> listed, visited;
            long long counted = -1;
            std::string list_error, visit_error, count_error;
            try {
                listed = index.window(window);
            } catch (const quillon::Error& e) {
                list_error = e.what();
            }
            try {
                index.window(window, [&visited](int id, const float*) { visited.push_back(id); });
            } catch (const quillon::Error& e) {
                visit_error = e.what();
                visited.clear();
            }
            try {
                counted = index.window_count(window);
            } catch (const quillon::Error& e) {
                count_error = e.what();
            }
            if (list_error != visit_error || list_error != count_error) std::abort();
            std::sort(visited.begin(), visited.end());
            if (list_error.empty() && (listed != visited || counted != static_cast<long long>(listed.size())))
                std::abort();
            break;
        }
        case Step::bf_knn:
            nearest(index, point, Discipline::best_first);
            break;
        case Step::df_knn:
            nearest(index, point, Discipline::depth_first);
            break;
        case Step::hb_knn:
            nearest(index, point, Discipline::memory_bounded);
            break;
        case Step::browse: {
            // Nearest first, a few more than the searches take.
            quillon::IndexBrowser browser = index.browse(point);
            int id = 0;
            float distance = 0.0f;
            for (int i = 0; i < 2 * kNeighbours && browser.next(id, distance); i++) {
            }
            break;
        }
        case Step::join:
            index.join(index);
            index.join(index, 5.0);
            break;
        case Step::check:
            index.check();
            index.stats();
            break;
        case Step::insert: {
            std::vector<float> box(2 * d);
            for (std::size_t i = 0; i < d; i++) {
                box[2 * i] = 400.0f;
                box[2 * i + 1] = 410.0f;
            }
            index.insert(77, box);
            break;
        }
        case Step::remove: {
            // The first stored object the window query finds, then one that is not there.
            bool found = false;
            int first = 0;
            std::vector<float> first_box(2 * d);
            index.window(window, [&](int id, const float* box) {
                if (found) return;
                found = true;
                first = id;
                std::copy(box, box + 2 * d, first_box.begin());
            });
            if (found) index.erase(first, first_box);
            index.erase(-5, std::vector<float>(2 * d, 0.0f));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (Step step : kSteps) {
        quillon::fuzz::reset_scratch();
        quillon::fuzz::write_file("t", data, size);
        try {
            // A few cache blocks, so the searches go through the cache and evict.
            quillon::Options options;
            options.cache_blocks = 4;
            std::unique_ptr<Index> index = Index::open("t", options);
            run_step(*index, step);
            index->close();
        } catch (const quillon::Error&) {
            // Refused: what a damaged file must get.
        }
    }
    // The list query is no part of the front door: its oracle opens the tree itself.
    quillon::fuzz::reset_scratch();
    quillon::fuzz::write_file("t", data, size);
    try {
        quillon::fuzz::compare_window_with_list_query("t");
    } catch (const quillon::Error&) {
    }
    return 0;
}
