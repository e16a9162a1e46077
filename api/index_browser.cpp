/*
 * Hands out an index's objects by stepping a DistanceBrowser. The version saved at construction or
 * restart() must still match in next(), done_ remembers the end, and io_ sums the page faults
 * since then.
 */
#include "quillon/error.h"
#include "quillon/index.h"
#include "search/distance_browser.h"

namespace quillon {

IndexBrowser::IndexBrowser(Index& index, const float* point)
    : index_(index), version_(index.version()), browser_(new DistanceBrowser(index.tree(), point)) {}

// Defined here, where DistanceBrowser is a complete type, because the unique_ptr has to delete it.
IndexBrowser::~IndexBrowser() = default;

void IndexBrowser::restart(Point point) {
    index_.require_point(point);
    version_ = index_.version();
    browser_->restart_at_point(point.data());
    io_ = 0;
    done_ = false;
}

bool IndexBrowser::next(int& id, float& distance) {
    if (!index_.is_open())
        throw Error(ErrorKind::bad_argument, "tree file " + index_.path() + " was closed while browsing\n");
    if (index_.version() != version_)
        throw Error(ErrorKind::bad_argument,
                    "tree file " + index_.path() + " changed while browsing; browse again from the point\n");
    // Tested after the version, so a browser that has finished still throws once its index has
    // changed.
    if (done_) return false;
    const long long before = index_.page_faults();
    const DistanceBrowser::Neighbour* n = browser_->next();
    io_ += index_.page_faults() - before;
    if (n == nullptr) {
        done_ = true;
        return false;
    }
    id = n->id;
    distance = n->distance;
    return true;
}

}  // namespace quillon
