#include "storage/cached_block_file.h"

#include <cstdio>
#include <cstring>

#include "common/error.h"

namespace quillon {

namespace {
constexpr int kFree = 0;
constexpr int kInUse = 1;
constexpr int kPinned = 2;
}  // namespace

CachedBlockFile::CachedBlockFile(const char* name, int block_length, int capacity_arg)
    : BlockFile(name, block_length) {
    std::printf("CachedBlockFile Version 1.0\n");
    next_slot = 0;
    if (capacity_arg < 0) error("Cache size cannot be negative", true);
    capacity = capacity_arg;
    allocate_slots();
    page_faults = 0;
}

CachedBlockFile::~CachedBlockFile() { flush(); }

void CachedBlockFile::allocate_slots() {
    slot_block.assign(capacity, 0);
    slot_state.assign(capacity, kFree);
    slot_age.assign(capacity, 0);
    slot_dirty.assign(capacity, false);
    size_t bytes = static_cast<size_t>(capacity) * static_cast<size_t>(get_block_length());
    slot_data.reset(capacity > 0 ? new char[bytes]() : nullptr);
}

int CachedBlockFile::find_slot(int b) {
    int found = -1;
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] == kFree) continue;
        if (found < 0 && slot_block[i] == b) {
            slot_age[i] = 0;
            found = i;
        } else {
            slot_age[i]++;
        }
    }
    return found;
}

int CachedBlockFile::cached_slot(int b) const {
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] != kFree && slot_block[i] == b) return i;
    }
    return -1;
}

int CachedBlockFile::choose_slot() {
    if (capacity == 0) return -1;
    if (slot_state[next_slot] == kFree) {
        int s = next_slot;
        next_slot = (next_slot + 1) % capacity;
        return s;
    }
    for (int i = (next_slot + 1) % capacity; i != next_slot; i = (i + 1) % capacity) {
        if (slot_state[i] == kFree) return i;
    }
    int victim = 0;
    for (int i = 1; i < capacity; i++) {
        if (slot_age[i] > slot_age[victim]) victim = i;
    }
    if (slot_dirty[victim]) BlockFile::write_block(slot(victim), slot_block[victim]);
    slot_state[victim] = kFree;
    slot_dirty[victim] = false;
    next_slot = (victim + 1) % capacity;
    return victim;
}

bool CachedBlockFile::read_block(char* buffer, int b) {
    if (!legal(b)) {
        std::printf("The requested block %d is illegal", b);
        error("\n", true);
    }
    size_t len = static_cast<size_t>(get_block_length());
    int s = find_slot(b);
    if (s >= 0) {
        std::memcpy(buffer, slot(s), len);
        return true;
    }
    page_faults++;
    s = choose_slot();
    if (s < 0) return BlockFile::read_block(buffer, b);
    BlockFile::read_block(slot(s), b);
    slot_block[s] = b;
    slot_state[s] = kInUse;
    slot_age[s] = 0;
    std::memcpy(buffer, slot(s), len);
    return true;
}

bool CachedBlockFile::write_block(const char* buffer, int b) {
    if (!legal(b)) {
        std::printf("Requested block %d is illegal.", b);
        error("\n", true);
    }
    size_t len = static_cast<size_t>(get_block_length());
    int s = find_slot(b);
    if (s < 0) {
        s = choose_slot();
        if (s < 0) return BlockFile::write_block(buffer, b);
        slot_block[s] = b;
        slot_state[s] = kInUse;
        slot_age[s] = 0;
    }
    std::memcpy(slot(s), buffer, len);
    slot_dirty[s] = true;
    return true;
}

void CachedBlockFile::flush() {
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] != kFree && slot_dirty[i]) {
            BlockFile::write_block(slot(i), slot_block[i]);
            slot_dirty[i] = false;
        }
    }
}

bool CachedBlockFile::pin_block(int b) {
    if (!legal(b)) {
        std::printf("Requested block %d is illegal.", b);
        error("\n", true);
    }
    return find_slot(b) >= 0;
}

bool CachedBlockFile::unpin_block(int b) {
    if (!legal(b)) return false;
    int s = cached_slot(b);
    if (s >= 0) slot_state[s] = kInUse;
    return true;
}

void CachedBlockFile::unpin_all() {
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] == kPinned) slot_state[i] = kInUse;
    }
}

void CachedBlockFile::resize(int new_capacity) {
    if (new_capacity < 0) error("Cache size cannot be negative\n", true);
    next_slot = 0;
    flush();
    capacity = new_capacity;
    allocate_slots();
}

bool CachedBlockFile::delete_last_blocks(int k) {
    if (!BlockFile::delete_last_blocks(k)) return false;
    int count = get_block_count();
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] != kFree && slot_block[i] >= count) {
            slot_state[i] = kFree;
            slot_dirty[i] = false;
        }
    }
    return true;
}

}  // namespace quillon
