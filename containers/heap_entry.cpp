/*
 * Manages one owned float array whose pointer also tells whether the entry has MBR storage.
 * Construction copies or takes over the array, init() allocates unless storage of that dimension
 * exists, and assignment never allocates, so a destination needs init() first to receive an MBR.
 */
#include "containers/heap_entry.h"

#include <algorithm>
#include <cstring>

#include "common/error.h"

namespace quillon {

HeapEntry::~HeapEntry() { release(); }

HeapEntry::HeapEntry(const HeapEntry& other)
    : dimension(other.dimension), level(other.level), child(other.child), key(other.key) {
    if (other.mbr != nullptr) {
        const int n = 2 * other.dimension;
        // At least one float, so a zero-dimensional copy still counts as having storage.
        mbr = new float[n > 0 ? n : 1];
        if (n > 0) std::memcpy(mbr, other.mbr, sizeof(float) * n);
    }
}

HeapEntry::HeapEntry(HeapEntry&& other) noexcept
    : dimension(other.dimension), level(other.level), child(other.child), mbr(other.mbr),
      key(other.key) {
    other.mbr = nullptr;
}

HeapEntry& HeapEntry::operator=(const HeapEntry& other) {
    if (this == &other) return *this;
    // dimension stays as it is, because it describes the destination's own array.
    key = other.key;
    level = other.level;
    child = other.child;
    if (mbr != nullptr && other.mbr != nullptr) {
        // Never read past the source's storage if the dimensions differ.
        const int n = 2 * std::min(dimension, other.dimension);
        if (n > 0) std::memcpy(mbr, other.mbr, sizeof(float) * n);
    }
    return *this;
}

void HeapEntry::init(int d) {
    if (d < 0) error("HeapEntry::init: negative dimension\n", true, ErrorKind::bad_argument);
    if (mbr != nullptr && d == dimension) return;
    release();
    dimension = d;
    mbr = new float[d > 0 ? 2 * d : 1];
}

void HeapEntry::release() {
    delete[] mbr;
    mbr = nullptr;
}

}  // namespace quillon
