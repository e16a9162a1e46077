// DistanceBrowser: the stored objects of a tree one at a time, nearest first, without a
// k fixed in advance. The caller stops whenever it likes (a distance bound, a filter on
// the object, a count); nodes are read only when the next object cannot be known
// without them.
//
// One queue holds both pending subtrees (keyed by the directory kernel) and objects
// already met (keyed by the data kernel); the smallest key comes out first. An object
// comes out before a subtree of the same key, and equal keys of the same kind come out in
// the order they were met, so equal distances rank as the best-first k-NN search ranks
// them. Nodes are read by block number through the tree's cache (each miss counts one
// page fault, as in every search), through the node view the searches use. Squared
// distances know no "never" (they pass 1e20 with large coordinates); for the other
// kernel pairs values at or above 1e20 are "never": such objects are not returned and
// such subtrees not entered.
//
// The browser owns its queue and buffers and reuses them after restart(), and reads nodes
// without node objects, so browsing allocates only while the queue grows past its
// largest size so far. The queue lives in memory and grows with the pending
// work (no overflow pages, nothing charged for it).
// The tree must outlive the browser and must not change while it browses.
// Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/kernels.h"
#include "rtree/rtree.h"

namespace quillon {

class DistanceBrowser {
public:
    struct Neighbour {
        int id;             // the object identifier
        float distance;     // the data-kernel value: the squared minimum distance for a point
        const float* mbr;   // 2*d floats, valid until the next call
    };

    // From a point (d floats), with the point kernels.
    DistanceBrowser(RTree& tree, const float* point);
    // From a query record of 4*d floats with any kernel pair in the k-nearest form, where
    // the directory value of a subtree never exceeds the data value of an object in it.
    DistanceBrowser(RTree& tree, const float* query, Kernel data_kernel, Kernel dir_kernel);

    // Starts over from another point (point kernels) or query record (the same kernels).
    void restart_at_point(const float* point);
    void restart(const float* query);

    // The next object in non-decreasing value, or null when every object has come out.
    const Neighbour* next();

private:
    struct Pending {
        float key;
        bool object;         // an object met, else a subtree to read
        std::uint32_t seq;   // order of meeting
        int child;           // object identifier, or the subtree's block
        int level;           // level the subtree's node must have (-1: any, for the root)
        int slot;            // the object's MBR in mbr_pool_
    };
    void start();
    static bool later(const Pending& a, const Pending& b);
    void push(const Pending& p);
    Pending pop();
    void expand(int block, int level);
    int take_slot(const float* mbr);

    RTree& tree_;
    int d_;
    KernelPair kernels_;
    std::vector<float> query_;
    std::vector<float> operand_;
    std::vector<Pending> heap_;
    std::vector<float> mbr_pool_;
    std::vector<int> free_slots_;
    int returned_slot_ = -1;  // the slot of the object last returned, freed at the next call
    std::uint32_t seq_ = 0;
    Neighbour current_{};
};

}  // namespace quillon
