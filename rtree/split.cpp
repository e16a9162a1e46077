// The R*-tree topological split: axis by the smallest margin sum, distribution by
// the least overlap, then the least dead space.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/infinity.h"
#include "geometry/mbr.h"
#include "rtree/rtree.h"

namespace quillon {

namespace {


// Bounding boxes of every prefix and every suffix of a sorted record array, so that
// each distribution's two boxes are looked up instead of recomputed. Min and max are
// exact, so the boxes equal those computed from scratch. The float arrays are the
// tree's, kept from split to split.
class GroupBoxes {
public:
    GroupBoxes(int n, int d, std::vector<float>& prefix, std::vector<float>& suffix)
        : n_(n), d_(d), prefix_(prefix), suffix_(suffix) {
        prefix_.resize(2 * static_cast<size_t>(d) * n);
        suffix_.resize(2 * static_cast<size_t>(d) * n);
    }

    void compute(const std::vector<SortRecord>& recs) {
        const size_t w = 2 * d_;
        std::memcpy(&prefix_[0], recs[0].mbr, sizeof(float) * w);
        for (int j = 1; j < n_; j++) cover(&prefix_[w * j], &prefix_[w * (j - 1)], recs[j].mbr);
        std::memcpy(&suffix_[w * (n_ - 1)], recs[n_ - 1].mbr, sizeof(float) * w);
        for (int j = n_ - 2; j >= 0; j--) cover(&suffix_[w * j], &suffix_[w * (j + 1)], recs[j].mbr);
    }
    // Box of records 0 .. size-1.
    const float* first(int size) const { return &prefix_[2 * d_ * (size - 1)]; }
    // Box of records from .. n-1.
    const float* rest(int from) const { return &suffix_[2 * d_ * from]; }

private:
    void cover(float* out, const float* a, const float* b) const {
        for (int i = 0; i < d_; i++) {
            out[2 * i] = a[2 * i] < b[2 * i] ? a[2 * i] : b[2 * i];
            out[2 * i + 1] = a[2 * i + 1] > b[2 * i + 1] ? a[2 * i + 1] : b[2 * i + 1];
        }
    }

    int n_, d_;
    std::vector<float>& prefix_;
    std::vector<float>& suffix_;
};

void sorted_records(std::vector<SortRecord>& lo, std::vector<SortRecord>& hi, const float* const* mbrs, int n,
                    int axis) {
    for (int j = 0; j < n; j++) {
        lo[j] = SortRecord{axis, mbrs[j], nullptr, j};
        hi[j] = lo[j];
    }
    // Equal bounds keep slot order: with the slot as the last key the order is total, so
    // every standard library's sort gives the same split, and none needs a buffer.
    std::sort(lo.begin(), lo.end(), [](const SortRecord& a, const SortRecord& b) {
        const int c = sort_by_low(a, b);
        return c < 0 || (c == 0 && a.index < b.index);
    });
    std::sort(hi.begin(), hi.end(), [](const SortRecord& a, const SortRecord& b) {
        const int c = sort_by_high(a, b);
        return c < 0 || (c == 0 && a.index < b.index);
    });
}

}  // namespace

int RTNode::split_distribution(const float* const* mbrs, int n, std::vector<int>& order) const {
    const int d = dimension;
    const int m = min_fill(n);
    const int distributions = n - 2 * m + 1;
    InsertionState& scratch = tree->insertion;
    std::vector<SortRecord>& lo = scratch.by_low;
    std::vector<SortRecord>& hi = scratch.by_high;
    lo.resize(n);
    hi.resize(n);
    GroupBoxes lo_boxes(n, d, scratch.low_prefix, scratch.low_suffix);
    GroupBoxes hi_boxes(n, d, scratch.high_prefix, scratch.high_suffix);

    // The running minima start above every value: margin sums, overlaps and dead space
    // pass 1e20 with large coordinates or many dimensions, and the smallest must still win.
    int split_axis = 0;
    float s_min = kAboveAll;
    for (int a = 0; a < d; a++) {
        sorted_records(lo, hi, mbrs, n, a);
        lo_boxes.compute(lo);
        hi_boxes.compute(hi);
        float s = 0.0f;
        for (int k = 0; k < distributions; k++) {
            s += margin(d, lo_boxes.first(m + k));
            s += margin(d, lo_boxes.rest(m + k));
        }
        for (int k = 0; k < distributions; k++) {
            s += margin(d, hi_boxes.first(m + k));
            s += margin(d, hi_boxes.rest(m + k));
        }
        if (s < s_min) {
            split_axis = a;
            s_min = s;
        }
    }

    sorted_records(lo, hi, mbrs, n, split_axis);
    lo_boxes.compute(lo);
    hi_boxes.compute(hi);
    float min_overlap = kAboveAll, min_dead = kAboveAll;
    int chosen_size = m;
    const std::vector<SortRecord>* chosen = &lo;
    for (int k = 0; k < distributions; k++) {
        for (int sorted = 0; sorted < 2; sorted++) {
            const std::vector<SortRecord>& recs = sorted == 0 ? lo : hi;
            const GroupBoxes& boxes = sorted == 0 ? lo_boxes : hi_boxes;
            const int size = m + k;
            const float* box1 = boxes.first(size);
            const float* box2 = boxes.rest(size);
            float dead = 0.0f;
            for (int j = 0; j < size; j++) dead -= area(d, recs[j].mbr);
            dead += area(d, box1);
            for (int j = size; j < n; j++) dead -= area(d, recs[j].mbr);
            dead += area(d, box2);
            float ov = overlap(d, box1, box2);
            if (ov < min_overlap || (ov == min_overlap && dead < min_dead)) {
                min_overlap = ov;
                min_dead = dead;
                chosen_size = size;
                chosen = &recs;
            }
        }
    }
    order.resize(n);
    for (int j = 0; j < n; j++) order[j] = (*chosen)[j].index;
    return chosen_size;
}

void RTNode::split(RTNode* sibling) {
    const int n = entry_count;
    InsertionState& scratch = tree->insertion;
    std::vector<const float*>& mbrs = scratch.split_mbrs;
    mbrs.resize(n);
    for (int j = 0; j < n; j++) mbrs[j] = entries[j].mbr;
    std::vector<int>& order = scratch.split_order;
    const int size = split_distribution(mbrs.data(), n, order);

    // Every node of the tree has the same capacity, so the two nodes' former slot arrays
    // serve the next split.
    EntryArray& group1 = scratch.split_groups[0];
    EntryArray& group2 = scratch.split_groups[1];
    if (!group1.allocated()) group1.allocate(capacity, dimension, tree);
    if (!group2.allocated()) group2.allocate(capacity, dimension, tree);
    for (int j = 0; j < size; j++) group1[j].assign(entries[order[j]]);
    for (int j = size; j < n; j++) group2[j - size].assign(entries[order[j]]);

    // The copies now hold the loaded children; the old arrays must not destroy them.
    for (int j = 0; j < n; j++) {
        entries[j].child_node = nullptr;
        sibling->entries[j].child_node = nullptr;
    }
    entries.swap(group1);
    sibling->entries.swap(group2);
    entry_count = size;
    sibling->entry_count = n - size;
    mark_changed();
    sibling->mark_changed();
}

}  // namespace quillon
