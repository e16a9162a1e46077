/*
 * Keeps the list as a sorted array in memory and only computes what paging it would cost.
 * Insertion finds the place behind equal keys, stores the entry and charges by position; removal
 * counts a qualifying prefix, copies it out, then erases and charges it. init() must come first,
 * since it sets the page size the charges divide by.
 */
#include "containers/heap_disk.h"

#include <climits>
#include <cmath>

#include "common/error.h"
#include "containers/heap_entry.h"

namespace quillon {

void HeapDisk::init(int entries_per_page, int d) {
    if (entries_per_page < 1) error("HeapDisk::init: page_entries must be at least 1\n", true, ErrorKind::bad_argument);
    if (d < 0) error("HeapDisk::init: negative dimension\n", true, ErrorKind::bad_argument);
    page_entries = entries_per_page;
    io = 0;
    slots_.reset(2 * d);
    ready_ = true;
}

void HeapDisk::require_init() const {
    if (!ready_) error("HeapDisk: init the overflow list before using it\n", true, ErrorKind::bad_argument);
}

void HeapDisk::charge(double pages) {
    // The running total is formed in double precision and truncated; it saturates
    // instead of overflowing int32.
    const double total = static_cast<double>(io) + pages;
    io = total >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(total);
}

void HeapDisk::insert(const HeapEntry& e) { insert(e.key, e.level, e.child, e.mbr, 2 * e.dimension); }

void HeapDisk::insert(float key, int level, int child, const float* mbr, int mbr_floats) {
    require_init();
    const int n = slots_.size();
    const int pos = slots_.first_key_above(key);
    const double b = page_entries;
    slots_.insert(pos, key, level, child, mbr, mbr_floats);
    // With 30 entries per page, n = 100 and pos = 40, this charges 2 + 2 * 2 = 6 pages; appending
    // at n = 100 charges 4 + 1 = 5.
    if (pos < n) {
        // Pages in front of the position are read; from it to the end read and rewritten.
        charge(std::ceil(pos / b) + 2.0 * std::ceil((n - pos) / b));
    } else {
        charge(std::ceil((n + 1) / b) + 1.0);
    }
    if (slots_.size() == kMaxEntries) error("disk size exceeded\n", true, ErrorKind::capacity);
}

// Keys ascend, so the first one above bound ends the count; a NaN key or bound ends it too.
int HeapDisk::count_leading(int max_n, float bound) const {
    int n = 0;
    while (n < max_n && n < slots_.size() && slots_.key(n) <= bound) ++n;
    return n;
}

// Runs after the copying, because erasing shifts the remaining entries forward. Taking nothing
// costs nothing.
void HeapDisk::finish_take(int n) {
    slots_.erase_front(n);
    if (n > 0) charge(std::ceil(n / static_cast<double>(page_entries)));
}

int HeapDisk::take(HeapEntry* dest, int max_n, float bound) {
    require_init();
    const int n = count_leading(max_n, bound);
    for (int i = 0; i < n; ++i) slots_.copy_out(i, dest[i]);
    finish_take(n);
    return n;
}

int HeapDisk::take(HeapSlots& dest, int max_n, float bound) {
    require_init();
    const int n = count_leading(max_n, bound);
    dest.reset(dest.stride());
    for (int i = 0; i < n; ++i) {
        dest.insert(i, slots_.key(i), slots_.level(i), slots_.child(i), slots_.mbr(i), slots_.stride());
    }
    finish_take(n);
    return n;
}

}  // namespace quillon
