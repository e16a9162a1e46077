// HeapSlots: the sorted element store behind Heap and HeapDisk.
//
// Elements are kept column-wise in flat arrays (keys, levels, children, and one float
// pool with `stride` MBR floats per element; stride 0 means the slots carry no MBR).
// The live elements occupy a window [head, head + count) of the arrays, so removing
// the front is O(1) and an insertion shifts whichever side of the position is
// shorter. Storage grows geometrically on demand and is kept across reset(), so a
// heap re-initialised for each query allocates only while it grows past its largest
// size so far. Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <vector>

namespace quillon {

class HeapEntry;

class HeapSlots {
public:
    // Empties the store and sets the MBR floats per element; storage is kept.
    void reset(int stride);

    int size() const { return count_; }
    int stride() const { return stride_; }

    float key(int i) const { return keys_[head_ + i]; }
    int level(int i) const { return levels_[head_ + i]; }
    int child(int i) const { return children_[head_ + i]; }
    const float* mbr(int i) const {
        return stride_ > 0 ? mbrs_.data() + static_cast<std::size_t>(head_ + i) * stride_ : nullptr;
    }

    // Index of the first element whose key is strictly greater than k (size() if none).
    int first_key_above(float k) const;
    // Index of the first element of a greater level, or of the same level and a
    // strictly greater key (size() if none).
    int first_level_key_above(int lvl, float k) const;
    // Index of the first element whose key is not <= bound (size() if none).
    int first_not_at_most(float bound) const;

    // Inserts at pos (0 <= pos <= size()); copies min(stride, mbr_floats) MBR floats
    // from mbr (zero-filling the rest, or all of them when mbr is null).
    void insert(int pos, float k, int lvl, int chld, const float* src_mbr, int mbr_floats);
    void insert(int pos, const HeapEntry& e);
    // Inserts each of run[0 .. n-1] as insert(first_key_above(key), run[i]) would, one
    // after another, in one merge pass. order: scratch, grown to n ints.
    // Requires: no stored key and no key of the run is NaN.
    void insert_run(const HeapEntry* run, int n, std::vector<int>& order);
    bool has_nan() const { return has_nan_; }

    void erase(int i);
    void erase_front(int n);
    void truncate(int n) { count_ = n; if (count_ == 0) { head_ = 0; has_nan_ = false; } }

    // out = element i under the entry's assignment rules (MBR only into storage).
    void copy_out(int i, HeapEntry& out) const;

private:
    void make_room_at_back();
    // Writes an element into physical slot p, under insert's MBR rules.
    void put(int p, float k, int lvl, int chld, const float* src_mbr, int mbr_floats);
    void move_slots(int from, int to, int n);
    // Element `from` into physical slot `to` (another slot).
    void move_one(int from, int to);

    std::vector<float> keys_;
    std::vector<int> levels_;
    std::vector<int> children_;
    std::vector<float> mbrs_;
    int stride_ = 0;
    int head_ = 0;
    int count_ = 0;
    int slots_ = 0;        // physical slots allocated in every column
    // A NaN key breaks the ordering a binary search relies on; once one is stored
    // the searches fall back to the linear scans whose results define the order.
    bool has_nan_ = false;
};

}  // namespace quillon
