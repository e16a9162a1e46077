// Insertion with forced reinsertion (R*-tree): RTree::insert, RTNode::insert,
// enter, choose_subtree and the reinsertion of the farthest 30 % of a data node.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/infinity.h"
#include "geometry/mbr.h"
#include "rtree/overlap_choice.h"
#include "rtree/rtree.h"

namespace quillon {

namespace {


// A small stack buffer for a scratch MBR, with a heap fallback for high dimensions.
class MbrScratch {
public:
    explicit MbrScratch(int d) : data_(2 * d <= kInline ? inline_ : (heap_.resize(2 * d), heap_.data())) {}
    float* get() { return data_; }

private:
    static constexpr int kInline = 32;
    float inline_[kInline];
    std::vector<float> heap_;
    float* data_;
};

// Bit k set when bytes[k] (each 0 or 1) is 1: the multiplication gathers the eight
// low bits into the top byte without carries.
inline unsigned meeting_bits(const unsigned char* bytes) {
    std::uint64_t w = 0;
    for (int k = 0; k < 8; k++) w |= static_cast<std::uint64_t>(bytes[k]) << (8 * k);  // one load
    return static_cast<unsigned>((w * 0x0102040810204080ULL) >> 56);
}

// meets[j] = whether rectangle u meets entry j, by exactly mbrs_intersect's comparisons,
// over bounds laid out as n lows then n highs per dimension. Branch-free, so it vectorises.
// D > 0 fixes the dimension at compile time.
template <int D>
void mark_meeting(int d, int n, const float* u, const float* bounds, unsigned char* __restrict meets) {
    const int dd = D > 0 ? D : d;
    for (int j = 0; j < n; j++) meets[j] = 1;
    for (int k = 0; k < dd; k++) {
        const float low = u[2 * k], high = u[2 * k + 1];
        const float* __restrict lows = bounds + 2 * static_cast<size_t>(k) * n;
        const float* __restrict highs = lows + n;
        for (int j = 0; j < n; j++) {
            meets[j] = static_cast<unsigned char>(meets[j] & !(low > highs[j]) & !(high < lows[j]));
        }
    }
}

// choose-subtree's two overlap sums for slot i, over the entries marked as meeting u,
// in slot order: with += overlap(u, e_j), without += overlap(e_i, e_j) (lower slot
// first). D > 0 fixes the dimension at compile time, the same arithmetic unrolled.
template <int D>
void overlap_sums(int d, int i, int groups, const unsigned char* meets, const EntryArray& entries, const float* u,
                  float& with, float& without) {
    const int dd = D > 0 ? D : d;
    const float* e = entries[i].mbr;
    for (int g = 0; g < groups; g++) {
        // The meeting entries of this group of 8, lowest slot first.
        for (unsigned bits = meeting_bits(meets + 8 * g); bits != 0; bits &= bits - 1) {
            const int j = 8 * g + __builtin_ctz(bits);
            const float* other = entries[j].mbr;
            with += overlap(dd, u, other);
            without += j < i ? overlap(dd, other, e) : overlap(dd, e, other);
        }
    }
}

}  // namespace

void RTree::insert(std::unique_ptr<Entry> d) {
    try {
        insert_entry(std::move(d), true);
    } catch (...) {
        // The path down may be half changed: none of it may reach the file.
        mark_failed(std::current_exception());
        root_node.reset();
        throw;
    }
}

void RTree::insert_entry(std::unique_ptr<Entry> d, bool new_data) {
    load_root();
    insertion.reinserted.assign(root_node->level + 1, false);
    insertion.pending_inserts.insert(d->to_list_item());
    d.reset();
    while (insertion.pending_inserts.count() > 0) {
        ListItem* item = insertion.pending_inserts.move_to_first();
        if (item == nullptr) error("RTree::insert: inconsistent list re_data_cands", true, ErrorKind::inconsistent);
        std::unique_ptr<Entry>& candidate = insertion.candidate;
        if (candidate == nullptr) candidate.reset(new Entry(dimension, nullptr));
        Entry& e = *candidate;
        e.from_list_item(item);
        insertion.pending_inserts.erase_current();
        RTNode* sibling = nullptr;
        Overflow r = root_node->insert(e, &sibling);
        PooledNode split_off_node(sibling, NodeReturn{this});
        if (r == Overflow::split) {
            std::unique_ptr<RTNode> new_root(take_new_node());
            new_root->level = root_node->level + 1;
            internal_node_count++;
            // enter() takes each loaded child over at once, so one entry serves both.
            Entry& old_entry = parent_entry();
            root_node->get_mbr(old_entry.mbr);
            old_entry.child = root_node->block;
            old_entry.child_node = root_node.release();
            new_root->enter(old_entry);
            Entry& sibling_entry = parent_entry();
            sibling->get_mbr(sibling_entry.mbr);
            sibling_entry.child = sibling->block;
            sibling_entry.child_node = split_off_node.release();
            new_root->enter(sibling_entry);
            root = new_root->block;
            root_node = std::move(new_root);
            root_is_data_node = false;
        }
    }
    if (new_data) data_count++;
    insertion.reinserted.clear();
    release_root();
}

Entry& RTree::parent_entry() {
    std::unique_ptr<Entry>& e = insertion.parent_entry;
    if (e == nullptr) e.reset(new Entry(dimension, this));
    // A child left behind by a failed step is let go as the entry's destruction would.
    delete e->child_node;
    e->child_node = nullptr;
    e->child = 0;
    e->level = 0;
    e->tree = this;
    return *e;
}

void RTNode::enter(Entry& d) {
    if (entry_count == capacity) error("RTNode::enter: called, but node is full", true, ErrorKind::capacity);
    Entry& slot = entries[entry_count];
    slot.assign(d);
    // Entries rebuilt from list items carry no tree; a slot always belongs to this node's tree.
    slot.tree = tree;
    entry_count++;
    mark_entry_changed(entry_count - 1);
    d.child_node = nullptr;
}

RTNode* RTNode::split_off(bool data_node) {
    RTNode* sibling = tree->take_new_node();
    sibling->level = level;
    if (data_node) {
        tree->data_node_count++;
    } else {
        tree->internal_node_count++;
    }
    split(sibling);
    return sibling;
}

Overflow RTNode::insert(Entry& d, RTNode** sibling) {
    if (level == 0) {
        if (entry_count == capacity) error("RTDataNode::insert: maximum capacity violation", true, ErrorKind::capacity);
        enter(d);
        if (entry_count == capacity - 1) {
            if (!tree->insertion.reinserted[0] && tree->root_node->level != level) {
                reinsert_farthest();
                return Overflow::reinsert;
            }
            *sibling = split_off(true);
            return Overflow::split;
        }
        return Overflow::none;
    }

    if (level > d.level) {
        int i = choose_subtree(d.mbr);
        RTNode* child = child_at(i);
        RTNode* child_sibling = nullptr;
        Overflow r = child->insert(d, &child_sibling);
        // Owned at once: a failure below must not leave the split-off node behind.
        PooledNode split_off_node(child_sibling, NodeReturn{tree});
        child->get_mbr(entries[i].mbr);
        mark_entry_changed(i);
        entries[i].release_child_node();
        if (r == Overflow::split) {
            if (entry_count == capacity) error("RTNode::insert: maximum capacity violation", true, ErrorKind::capacity);
            Entry& e = tree->parent_entry();
            child_sibling->get_mbr(e.mbr);
            e.child = child_sibling->block;
            split_off_node.reset();
            enter(e);
            if (entry_count == capacity - 1) {
                *sibling = split_off(false);
                r = Overflow::split;
            } else {
                r = Overflow::none;
            }
        }
        return r;
    }

    enter(d);
    Overflow r = Overflow::none;
    if (entry_count == capacity - 1) {
        *sibling = split_off(false);
        r = Overflow::split;
    }
    return r;
}

void RTNode::reinsert_farthest() {
    int n = entry_count;
    MbrScratch cover(dimension);
    get_mbr(cover.get());
    std::vector<float>& center = tree->insertion.center;
    center.resize(dimension);
    for (int i = 0; i < dimension; i++) center[i] = (cover.get()[2 * i] + cover.get()[2 * i + 1]) / 2.0f;

    EntryArray& fresh = tree->insertion.spare_entries;
    if (!fresh.allocated()) fresh.allocate(capacity, dimension, tree);

    // The key of every record is computed once; the order equals sorting with
    // sort_by_center_distance, which compares exactly these keys.
    using Keyed = InsertionState::KeyedRecord;
    std::vector<Keyed>& records = tree->insertion.reinsert_records;
    records.resize(n);
    for (int j = 0; j < n; j++) {
        records[j].rec = SortRecord{dimension, entries[j].mbr, center.data(), j};
        records[j].key = center_distance_sq(records[j].rec, dimension);
    }
    // Equal distances keep slot order (the slot is the last key), so every standard
    // library's sort makes the same choice.
    std::sort(records.begin(), records.end(), [](const Keyed& a, const Keyed& b) {
        return a.key < b.key || (a.key == b.key && a.rec.index < b.rec.index);
    });

    int p = reinsert_count(n);
    for (int j = 0; j < n - p; j++) fresh[j].assign(entries[records[j].rec.index]);
    for (int j = n - p; j < n; j++) tree->insertion.pending_inserts.insert(entries[records[j].rec.index].to_list_item());
    for (int j = 0; j < n; j++) entries[j].child_node = nullptr;  // data entries hold no children
    entries.swap(fresh);

    tree->insertion.reinserted[0] = true;
    entry_count = n - p;
    mark_changed();
}

int RTNode::choose_subtree(const float* x) {
    const int d = dimension;
    int contained = 0;
    int chosen = -1;
    // Every running minimum starts above every value: areas and enlargements pass 1e20
    // with large coordinates or many dimensions, and the smallest must still win.
    float min_area = kAboveAll;
    int first_containing = -1;
    for (int i = 0; i < entry_count; i++) {
        const float* e = entries[i].mbr;
        bool contains = true;
        for (int k = 0; k < d; k++) {
            if (!(e[2 * k] <= x[2 * k] && x[2 * k + 1] <= e[2 * k + 1])) {
                contains = false;
                break;
            }
        }
        if (!contains) continue;
        contained++;
        if (first_containing < 0) first_containing = i;
        float a = area(d, e);
        if (a < min_area) {
            min_area = a;
            chosen = i;
        }
    }
    if (contained == 1) return first_containing;
    if (contained > 1) return chosen >= 0 ? chosen : first_containing;

    MbrScratch u(d);
    float min_ov = kAboveAll, min_enl = kAboveAll;
    min_area = kAboveAll;
    chosen = 0;
    if (level == 1) {
        // An entry that does not meet the enlarged rectangle u meets e_i (inside u) neither,
        // so both of its overlaps are exactly 0 and adding them changes neither sum: it is
        // skipped. The sums run in slot order over the same floats as a sum over every
        // entry would, and the overlap of two entries takes the lower slot first. The meeting test
        // runs over the bounds laid out per dimension, so it needs no branch per entry.
        const int n = entry_count;
        std::vector<float>& bounds = tree->insertion.bounds;  // lows then highs, per dimension
        bounds.resize(2 * static_cast<size_t>(d) * n);
        for (int k = 0; k < d; k++) {
            float* lows = &bounds[2 * static_cast<size_t>(k) * n];
            float* highs = lows + n;
            for (int j = 0; j < n; j++) {
                lows[j] = entries[j].mbr[2 * k];
                highs[j] = entries[j].mbr[2 * k + 1];
            }
        }
        if (d == 2) {
            mark_visited();
            return choose_least_overlap_2d(entries, n, x, bounds.data());
        }
        std::vector<unsigned char>& meets = tree->insertion.meets;
        const int groups = (n + 7) / 8;
        meets.assign(8 * static_cast<size_t>(groups), 0);  // the tail past n stays 0
        for (int i = 0; i < n; i++) {
            const float* e = entries[i].mbr;
            enlarge(d, u.get(), x, e);
            float area_i = area(d, e);
            float enl = area(d, u.get()) - area_i;
            // meets[j]: the test of mbrs_intersect(u, e_j), term by term.
            if (d == 2) {
                mark_meeting<2>(d, n, u.get(), bounds.data(), meets.data());
            } else {
                mark_meeting<0>(d, n, u.get(), bounds.data(), meets.data());
            }
            meets[i] = 0;
            float with = 0.0f, without = 0.0f;
            if (d == 2) {
                overlap_sums<2>(d, i, groups, meets.data(), entries, u.get(), with, without);
            } else {
                overlap_sums<0>(d, i, groups, meets.data(), entries, u.get(), with, without);
            }
            float ov = with - without;
            if (ov < min_ov || (ov == min_ov && (enl < min_enl || (enl == min_enl && area_i < min_area)))) {
                min_ov = ov;
                min_enl = enl;
                min_area = area_i;
                chosen = i;
            }
        }
    } else {
        for (int i = 0; i < entry_count; i++) {
            const float* e = entries[i].mbr;
            enlarge(d, u.get(), x, e);
            float area_i = area(d, e);
            float enl = area(d, u.get()) - area_i;
            if (enl < min_enl || (enl == min_enl && area_i < min_area)) {
                min_enl = enl;
                min_area = area_i;
                chosen = i;
            }
        }
    }
    mark_visited();
    return chosen;
}

}  // namespace quillon
