/*
 * Runs one window over a stored tree through both query forms and compares identifiers, order and
 * error text. A difference aborts, and a refusal both share goes on to the caller.
 */
#include "list_query_oracle.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "containers/lin_list.h"
#include "rtree/rtree.h"
#include "storage/cache.h"

namespace quillon {
namespace fuzz {

void compare_window_with_list_query(const char* path) {
    // The cache is declared first, so it outlives the tree that writes back through it;
    // it is made once the tree's block length is known.
    std::unique_ptr<Cache> cache;
    // Opened without a cache first, because the cache needs the block length that only the opened
    // tree can tell.
    std::unique_ptr<RTree> tree(new RTree(path, nullptr));
    cache.reset(new Cache(4, tree->get_block_length()));
    tree->replace_cache(cache.get());
    std::vector<float> window(2 * static_cast<std::size_t>(tree->dimension));
    for (int i = 0; i < tree->dimension; i++) {
        window[2 * i] = -1e30f;
        window[2 * i + 1] = 1e30f;
    }
    std::vector<int> by_list, by_visit;
    std::string list_error, visit_error;
    std::exception_ptr refusal;
    try {
        LinList found;
        try {
            tree->range_query(window.data(), &found);
        } catch (const Error& e) {
            list_error = e.what();
            refusal = std::current_exception();
        }
        // Runs after a refusal too, so whatever the list held by then is compared along with the
        // messages.
        for (const ListItem* it = found.move_to_last(); it != nullptr; it = found.move_to_prev())
            by_list.push_back(it->id);
        tree->window_ids(window.data(), by_visit);
    } catch (const Error& e) {
        visit_error = e.what();
    }
    if (list_error != visit_error || by_list != by_visit) std::abort();
    // Leaves before close(); unwinding destroys the tree first and the cache after it.
    if (refusal != nullptr) std::rethrow_exception(refusal);
    tree->close();
}

}  // namespace fuzz
}  // namespace quillon
