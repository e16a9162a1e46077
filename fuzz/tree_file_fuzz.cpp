// Fuzz target: a tree file of arbitrary bytes, opened by the library and put through a
// window query (the list query and the list-free one, which must agree), a k-nearest
// search of each discipline, a browse by distance, a spatial self-join (plain and within
// a distance), the structural check, an insertion
// and a deletion. Each operation gets a fresh copy of the file and a fresh tree, so a
// failure of one never hides the others. The library may refuse the file with a
// quillon::Error; anything else (a crash, a sanitizer report, a hang, a leak, the two
// window queries disagreeing) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "containers/heap.h"
#include "containers/lin_list.h"
#include "fuzz_support.h"
#include "geometry/kernels.h"
#include "rtree/entry.h"
#include "rtree/rtree.h"
#include "rtree/tree_check.h"
#include "search/distance_browser.h"
#include "search/nearest_search.h"
#include "search/spatial_join.h"
#include "storage/cache.h"

namespace {

using quillon::Entry;
using quillon::RTree;

enum class Step { window, bf_knn, df_knn, hb_knn, browse, join, check, insert, remove };
constexpr Step kSteps[] = {Step::window, Step::bf_knn, Step::df_knn, Step::hb_knn, Step::browse,
                           Step::join,   Step::check,  Step::insert, Step::remove};
constexpr int kNeighbours = 3;
// Small enough that a fuzzed file cannot make a search's heap the memory limit.
constexpr int kHeapCapacity = 64;

void run_step(RTree& tree, Step step) {
    const int d = tree.dimension;
    // A window over everything and a resting point at 500 in every dimension.
    std::vector<float> window(2 * static_cast<std::size_t>(d));
    std::vector<float> point(4 * static_cast<std::size_t>(d), 500.0f);
    for (int i = 0; i < d; i++) {
        window[2 * i] = -1e30f;
        window[2 * i + 1] = 1e30f;
    }
    std::unique_ptr<Entry[]> results(new Entry[kNeighbours]);
    for (int i = 0; i < kNeighbours; i++) results[i].init(d, nullptr);
    switch (step) {
        case Step::window: {
            // The list query and the list-free one agree: the same hits in walk order
            // (the list's last first), up to the same refusal if there is one.
            std::vector<int> by_list, by_visit;
            std::string list_error, visit_error;
            std::exception_ptr refusal;
            try {
                quillon::LinList found;
                try {
                    tree.range_query(window.data(), &found);
                } catch (const quillon::Error& e) {
                    list_error = e.what();
                    refusal = std::current_exception();
                }
                for (const quillon::ListItem* it = found.move_to_last(); it != nullptr; it = found.move_to_prev())
                    by_list.push_back(it->id);
                tree.window_ids(window.data(), by_visit);
            } catch (const quillon::Error& e) {
                visit_error = e.what();
            }
            if (list_error != visit_error || by_list != by_visit) std::abort();
            if (refusal != nullptr) std::rethrow_exception(refusal);
            break;
        }
        case Step::bf_knn:
            quillon::NearestSearch(tree).knn_best_first(point.data(), kNeighbours, results.get(), kHeapCapacity,
                                                        quillon::kDefaultHeapThreshold, quillon::kDefaultPageEntries,
                                                        quillon::mindist_data_kernel, quillon::mindist_dir_kernel);
            break;
        case Step::df_knn:
            quillon::NearestSearch(tree).knn_depth_first(point.data(), kNeighbours, results.get(), kHeapCapacity,
                                                         quillon::mindist_data_kernel, quillon::mindist_dir_kernel);
            break;
        case Step::hb_knn:
            quillon::NearestSearch(tree).knn_memory_bounded(point.data(), kNeighbours, results.get(), kHeapCapacity,
                                                            quillon::mindist_data_kernel, quillon::mindist_dir_kernel);
            break;
        case Step::browse: {
            // Nearest first, a few more than the searches take.
            quillon::DistanceBrowser browser(tree, point.data());
            for (int i = 0; i < 2 * kNeighbours && browser.next() != nullptr; i++) {
            }
            break;
        }
        case Step::join: {
            quillon::SpatialJoin join;
            long long sum = 0;
            auto visit = [&sum](int a, const float*, int b, const float*) { sum += a ^ b; };
            join.run(tree, tree, {}, visit);
            quillon::JoinOptions within;
            within.within = 5.0;
            within.with_itself = true;
            join.run(tree, tree, within, visit);
            break;
        }
        case Step::check:
            quillon::check_tree(tree);
            break;
        case Step::insert: {
            std::unique_ptr<Entry> e(new Entry(d, nullptr));
            e->child = 77;
            for (int i = 0; i < d; i++) {
                e->mbr[2 * i] = 400.0f;
                e->mbr[2 * i + 1] = 410.0f;
            }
            tree.insert(std::move(e));
            break;
        }
        case Step::remove: {
            // The first stored object the window query finds, then one that is not there.
            quillon::LinList found;
            tree.range_query(window.data(), &found);
            if (const quillon::ListItem* first = found.move_to_first()) {
                Entry e(d, nullptr);
                e.from_list_item(first);
                tree.delete_entry(e);
            }
            Entry missing(d, nullptr);
            missing.child = -5;
            tree.delete_entry(missing);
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
            std::unique_ptr<quillon::Cache> cache;
            std::unique_ptr<RTree> tree(new RTree("t", nullptr));
            cache.reset(new quillon::Cache(4, tree->get_block_length()));
            tree->replace_cache(cache.get());
            run_step(*tree, step);
            tree->close();
        } catch (const quillon::Error&) {
            // Refused: what a damaged file must get.
        }
    }
    return 0;
}
