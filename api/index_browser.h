// IndexBrowser: the objects of an Index one at a time, nearest to a point first, read
// lazily (a DistanceBrowser over the index's tree): the caller stops when it likes.
//
// Distances are the point kernel's: squared minimum distances from the point to the
// boxes, as the index's nearest() gives them. A browser is valid while its index neither
// changes nor closes; next() after an insertion, deletion, packing, rollback or closing
// throws a bad-argument Error instead of reading a tree that moved. Its reads go through
// the index's cache and count in the index's page faults; io() is their total.
// The index must outlive the browser. Not thread-safe: the same caller as the index.
#pragma once

#include <memory>

namespace quillon {

class DistanceBrowser;
class Index;

class IndexBrowser {
public:
    // Requires: point holds d floats. Reads nothing until the first next().
    IndexBrowser(Index& index, const float* point);
    ~IndexBrowser();
    IndexBrowser(const IndexBrowser&) = delete;
    IndexBrowser& operator=(const IndexBrowser&) = delete;

    // The next object and its squared distance; false when every object has come out.
    bool next(int& id, float& distance);
    long long io() const { return io_; }

private:
    Index& index_;
    long long version_;
    std::unique_ptr<DistanceBrowser> browser_;
    long long io_ = 0;
    bool done_ = false;
};

}  // namespace quillon
