#include "containers/heap_slots.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "containers/heap_entry.h"

namespace quillon {

void HeapSlots::reset(int stride) {
    if (stride != stride_) {
        // The MBR pool is laid out by stride; rebuild it for the new one.
        stride_ = stride;
        mbrs_.assign(static_cast<std::size_t>(slots_) * stride_, 0.0f);
    }
    head_ = 0;
    count_ = 0;
    has_nan_ = false;
}

namespace {

// std::upper_bound(b, b + n, k) - b for keys without NaN, without a branch on the
// comparisons (whose outcomes are unpredictable): the window [base, base + n) keeps
// the position, halving each step.
int upper_bound_index(const float* b, int n, float k) {
    if (n == 0) return 0;
    const float* base = b;
    while (n > 1) {
        const int half = n / 2;
        base = k < base[half] ? base : base + half;
        n -= half;
    }
    return static_cast<int>(base - b) + (k < *base ? 0 : 1);
}

// n MBR floats; a 2-d MBR's four as one fixed-size copy, which compiles to a move
// instead of a library call.
inline void copy_mbr(float* dst, const float* src, int n) {
    if (n == 4) {
        std::memcpy(dst, src, 4 * sizeof(float));
    } else if (n > 0) {
        std::memcpy(dst, src, sizeof(float) * n);
    }
}

}  // namespace

int HeapSlots::first_key_above(float k) const {
    const float* b = keys_.data() + head_;
    if (has_nan_) {
        int i = 0;
        while (i < count_ && !(b[i] > k)) ++i;
        return i;
    }
    return upper_bound_index(b, count_, k);
}

int HeapSlots::first_level_key_above(int lvl, float k) const {
    const float* kb = keys_.data() + head_;
    const int* lb = levels_.data() + head_;
    auto above = [&](int i) { return lb[i] > lvl || (lb[i] == lvl && kb[i] > k); };
    if (has_nan_) {
        int i = 0;
        while (i < count_ && !above(i)) ++i;
        return i;
    }
    int lo = 0, hi = count_;  // `above` is false on [0, lo) and true on [hi, count)
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (above(mid)) hi = mid; else lo = mid + 1;
    }
    return lo;
}

int HeapSlots::first_not_at_most(float bound) const {
    const float* b = keys_.data() + head_;
    if (has_nan_) {
        int i = 0;
        while (i < count_ && b[i] <= bound) ++i;
        return i;
    }
    return upper_bound_index(b, count_, bound);
}

void HeapSlots::move_slots(int from, int to, int n) {
    if (n <= 0) return;
    std::memmove(keys_.data() + to, keys_.data() + from, sizeof(float) * n);
    std::memmove(levels_.data() + to, levels_.data() + from, sizeof(int) * n);
    std::memmove(children_.data() + to, children_.data() + from, sizeof(int) * n);
    if (stride_ > 0) {
        std::memmove(mbrs_.data() + static_cast<std::size_t>(to) * stride_,
                     mbrs_.data() + static_cast<std::size_t>(from) * stride_,
                     sizeof(float) * static_cast<std::size_t>(n) * stride_);
    }
}

void HeapSlots::move_one(int from, int to) {
    keys_[to] = keys_[from];
    levels_[to] = levels_[from];
    children_[to] = children_[from];
    if (stride_ > 0) {
        copy_mbr(mbrs_.data() + static_cast<std::size_t>(to) * stride_,
                 mbrs_.data() + static_cast<std::size_t>(from) * stride_, stride_);
    }
}

void HeapSlots::make_room_at_back() {
    if (head_ > 0 && head_ >= slots_ / 2) {
        // Plenty of room freed at the front: slide the window down instead of growing.
        move_slots(head_, 0, count_);
        head_ = 0;
        return;
    }
    const int grown = std::max(16, slots_ * 2);
    keys_.resize(grown);
    levels_.resize(grown);
    children_.resize(grown);
    mbrs_.resize(static_cast<std::size_t>(grown) * stride_);
    slots_ = grown;
}

void HeapSlots::insert(int pos, float k, int lvl, int chld, const float* src_mbr, int mbr_floats) {
    if (head_ > 0 && pos < count_ / 2) {
        move_slots(head_, head_ - 1, pos);
        --head_;
    } else {
        if (head_ + count_ == slots_) make_room_at_back();
        move_slots(head_ + pos, head_ + pos + 1, count_ - pos);
    }
    put(head_ + pos, k, lvl, chld, src_mbr, mbr_floats);
    ++count_;
    if (std::isnan(k)) has_nan_ = true;
}

void HeapSlots::put(int p, float k, int lvl, int chld, const float* src_mbr, int mbr_floats) {
    keys_[p] = k;
    levels_[p] = lvl;
    children_[p] = chld;
    if (stride_ > 0) {
        float* dst = mbrs_.data() + static_cast<std::size_t>(p) * stride_;
        const int n = src_mbr != nullptr ? std::max(0, std::min(stride_, mbr_floats)) : 0;
        copy_mbr(dst, src_mbr, n);
        if (n < stride_) std::memset(dst + n, 0, sizeof(float) * (stride_ - n));
    }
}

// One insertion after another puts every new element behind the stored ones of equal
// key and behind the run's earlier ones of equal key. So does this: the run is ordered
// by key stably, then merged from the back, a stored element going behind a new one
// only when its key is strictly greater.
void HeapSlots::insert_run(const HeapEntry* run, int n, std::vector<int>& order) {
    if (n <= 0) return;
    if (order.size() < static_cast<std::size_t>(n)) order.resize(n);
    int* o = order.data();
    for (int j = 0; j < n; ++j) {
        const float k = run[j].key;
        int p = j;
        while (p > 0 && k < run[o[p - 1]].key) {
            o[p] = o[p - 1];
            --p;
        }
        o[p] = j;
    }
    while (head_ + count_ + n > slots_) make_room_at_back();
    int i = count_ - 1;  // stored elements, from the back
    int j = n - 1;       // the run in key order, from the back
    int w = head_ + count_ + n - 1;
    while (j >= 0) {
        const HeapEntry& e = run[o[j]];
        if (i >= 0 && e.key < keys_[head_ + i]) {
            move_one(head_ + i, w);
            --i;
        } else {
            put(w, e.key, e.level, e.child, e.mbr, 2 * e.dimension);
            --j;
        }
        --w;
    }
    count_ += n;
}

void HeapSlots::insert(int pos, const HeapEntry& e) {
    insert(pos, e.key, e.level, e.child, e.mbr, 2 * e.dimension);
}

void HeapSlots::erase(int i) {
    if (i < count_ / 2) {
        move_slots(head_, head_ + 1, i);
        ++head_;
    } else {
        move_slots(head_ + i + 1, head_ + i, count_ - i - 1);
    }
    --count_;
    if (count_ == 0) truncate(0);
}

void HeapSlots::erase_front(int n) {
    head_ += n;
    count_ -= n;
    if (count_ == 0) truncate(0);
}

void HeapSlots::copy_out(int i, HeapEntry& out) const {
    out.key = key(i);
    out.level = level(i);
    out.child = child(i);
    if (out.mbr != nullptr && stride_ > 0) {
        const int n = std::min(stride_, 2 * out.dimension);
        copy_mbr(out.mbr, mbr(i), n);
    }
}

}  // namespace quillon
