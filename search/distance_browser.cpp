/*
 * Browses an R-tree incrementally: one heap mixes unread subtrees with objects already scored, and
 * next() pops entries, replacing each popped subtree by its children, until an object surfaces. A
 * restart by point or by record fills query_ and ends in start(), which leaves the root as the
 * sole entry. Object boxes live in a pooled float array whose slots are recycled one call after
 * they were handed out.
 */
#include "search/distance_browser.h"

#include <algorithm>
#include <cstring>

#include "search/search_util.h"

namespace quillon {

DistanceBrowser::DistanceBrowser(RTree& tree, const float* point)
    : DistanceBrowser(tree, nullptr, mindist_data_kernel, mindist_dir_kernel) {
    // The delegated constructor sees a null query and queues nothing, but it has sized query_,
    // which the point is now written into.
    restart_at_point(point);
}

DistanceBrowser::DistanceBrowser(RTree& tree, const float* query, Kernel data_kernel, Kernel dir_kernel)
    : tree_(tree),
      d_(tree.dimension),
      kernels_(kernel_pair(data_kernel, dir_kernel)),
      query_(4 * static_cast<size_t>(tree.dimension), 0.0f),
      operand_(4 * static_cast<size_t>(tree.dimension), 0.0f) {
    if (query != nullptr) restart(query);
}

void DistanceBrowser::restart_at_point(const float* point) {
    // The point kernels read the low edges; the high edges repeat the point and the
    // velocities stay 0, a resting point.
    std::fill(query_.begin(), query_.end(), 0.0f);
    // With d_ = 2 the point (3, 7) becomes 3, 3, 7, 7 followed by four zeros.
    for (int i = 0; i < d_; ++i) query_[2 * i] = query_[2 * i + 1] = point[i];
    start();
}

void DistanceBrowser::restart(const float* query) {
    std::memcpy(query_.data(), query, sizeof(float) * query_.size());
    start();
}

void DistanceBrowser::start() {
    heap_.clear();
    free_slots_.clear();
    mbr_pool_.clear();
    // Must be reset together with the pool: a slot number kept from the previous browse would be
    // put on the free list although the emptied pool no longer has it.
    returned_slot_ = -1;
    seq_ = 0;
    // The root is read on the first call, like any other pending subtree.
    push({0.0f, false, seq_++, tree_.root, -1, -1});
}

// The standard heap functions keep the greatest element in front, so the order is reversed here:
// "greater" means due later, which brings the smallest key to the front.
bool DistanceBrowser::later(const Pending& a, const Pending& b) {
    if (a.key != b.key) return a.key > b.key;
    if (a.object != b.object) return b.object;
    return a.seq > b.seq;
}

void DistanceBrowser::push(const Pending& p) {
    heap_.push_back(p);
    std::push_heap(heap_.begin(), heap_.end(), later);
}

DistanceBrowser::Pending DistanceBrowser::pop() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Pending top = heap_.back();
    heap_.pop_back();
    return top;
}

int DistanceBrowser::take_slot(const float* mbr) {
    const size_t floats = 2 * static_cast<size_t>(d_);
    int slot;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        // The pool grows by one box at a time: with d_ = 2 a box takes 4 floats, so a pool of 12
        // floats hands out slot 3 and grows to 16.
        slot = static_cast<int>(mbr_pool_.size() / floats);
        mbr_pool_.resize(mbr_pool_.size() + floats);
    }
    std::memcpy(mbr_pool_.data() + floats * slot, mbr, sizeof(float) * floats);
    return slot;
}

void DistanceBrowser::expand(int block, int level) {
    const NodeView node = tree_.read_node_view(block, LevelExpectation::exactly(level));
    const int n = node.count();
    // The rules of the k-nearest searches: an object counts when its value is below the
    // start of their bounds, a subtree when it leads somewhere.
    const search_detail::Reach reach(kernels_);
    for (int i = 0; i < n; ++i) {
        node.mbr(i, operand_.data());  // the velocities stay 0
        if (node.data_node()) {
            const float v = kernels_.data(operand_.data(), query_.data(), nullptr, d_);
            // The box is copied into the pool because operand_ is overwritten by the next entry.
            if (v < reach.start()) push({v, true, seq_++, node.child(i), 0, take_slot(operand_.data())});
        } else {
            const float v = kernels_.dir(operand_.data(), query_.data(), nullptr, d_);
            if (reach.leads_somewhere(v)) push({v, false, seq_++, node.child(i), node.level() - 1, -1});
        }
    }
}

const DistanceBrowser::Neighbour* DistanceBrowser::next() {
    // Freed before any expansion, so the nodes read during this call can already reuse the slot.
    if (returned_slot_ >= 0) {
        free_slots_.push_back(returned_slot_);
        returned_slot_ = -1;
    }
    while (!heap_.empty()) {
        Pending top = pop();
        if (!top.object) {
            expand(top.child, top.level);
            continue;
        }
        returned_slot_ = top.slot;
        // The address is computed only now, since an expansion above may have resized the pool and
        // moved it; nothing touches the pool again until the next call.
        current_ = {top.child, top.key, mbr_pool_.data() + 2 * static_cast<size_t>(d_) * top.slot};
        return &current_;
    }
    return nullptr;
}

}  // namespace quillon
