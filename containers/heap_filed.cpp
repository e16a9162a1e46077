#include "containers/heap_filed.h"

#include <algorithm>
#include <cstring>

#include "containers/heap_entry.h"
#include "containers/heap_slots.h"

namespace quillon {

namespace {

// The key's bits, made to order as unsigned numbers as the floats do; 0 and -0, equal
// as floats, get the same bits.
inline std::uint64_t order_word(float key, std::size_t filing) {
    std::uint32_t bits;
    const float k = key == 0.0f ? 0.0f : key;
    std::memcpy(&bits, &k, sizeof bits);
    bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return static_cast<std::uint64_t>(bits) << 32 | static_cast<std::uint32_t>(filing);
}

// Puts word into place i, a new leaf of heap h: the words on the path from its parent
// to the root descend in order, word goes between them where it belongs and the ones
// below that move down a place. Each place takes the
// larger of its parent's word and the smaller of its own and word, so every place on
// the path is written and no branch waits on a comparison.
inline void place_on_path(std::uint64_t* h, std::size_t i, std::uint64_t word) {
    std::uint64_t low = word;  // the smaller of place i's word and the new one
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        const std::uint64_t above = h[parent];
        h[i] = above > low ? above : low;
        low = above < word ? above : word;
        i = parent;
    }
    h[0] = low;
}

}  // namespace

void FiledHeap::clear(int stride) {
    if (stride != stride_) {
        stride_ = stride;
        mbrs_.assign(keys_.size() * static_cast<std::size_t>(stride_), 0.0f);
    }
    order_.clear();
    filed_ = 0;
}

void FiledHeap::push(float key, int level, int child, const float* mbr, int mbr_floats) {
    if (filed_ == keys_.size()) {
        const std::size_t grown = std::max<std::size_t>(64, 2 * keys_.size());
        keys_.resize(grown);
        levels_.resize(grown);
        children_.resize(grown);
        mbrs_.resize(grown * static_cast<std::size_t>(stride_));
    }
    const std::size_t r = filed_++;
    keys_[r] = key;
    levels_[r] = level;
    children_[r] = child;
    if (stride_ > 0) {
        float* dst = mbrs_.data() + r * static_cast<std::size_t>(stride_);
        const int n = mbr != nullptr ? std::max(0, std::min(stride_, mbr_floats)) : 0;
        if (n == 4) {
            std::memcpy(dst, mbr, 4 * sizeof(float));
        } else if (n > 0) {
            std::memcpy(dst, mbr, sizeof(float) * n);
        }
        if (n < stride_) std::memset(dst + n, 0, sizeof(float) * (stride_ - n));
    }

    const std::uint64_t word = order_word(key, r);
    order_.push_back(word);
    place_on_path(order_.data(), order_.size() - 1, word);
}

void FiledHeap::pop(HeapEntry& out) {
    const std::uint32_t r = filing(order_[0]);
    out.key = keys_[r];
    out.level = levels_[r];
    out.child = children_[r];
    if (out.mbr != nullptr && stride_ > 0) {
        const int n = std::min(stride_, 2 * out.dimension);
        if (n > 0) std::memcpy(out.mbr, mbrs_.data() + static_cast<std::size_t>(r) * stride_, sizeof(float) * n);
    }

    const std::uint64_t last = order_.back();
    order_.pop_back();
    const std::size_t n = order_.size();
    if (n == 0) return;
    std::uint64_t* h = order_.data();
    std::size_t i = 0;
    for (;;) {
        std::size_t c = 2 * i + 1;
        if (c >= n) break;
        if (c + 1 < n && h[c + 1] < h[c]) ++c;
        if (last <= h[c]) break;
        h[i] = h[c];
        i = c;
    }
    h[i] = last;
}

void FiledHeap::sort_into(HeapSlots& dest) {
    std::sort(order_.begin(), order_.end());
    for (const std::uint64_t word : order_) {
        const std::uint32_t r = filing(word);
        dest.insert(dest.size(), keys_[r], levels_[r], children_[r],
                    stride_ > 0 ? mbrs_.data() + static_cast<std::size_t>(r) * stride_ : nullptr, stride_);
    }
    order_.clear();
}

}  // namespace quillon
