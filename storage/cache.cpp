#include "storage/cache.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/error.h"

namespace quillon {

namespace {
constexpr int kFree = 0;
constexpr int kInUse = 1;
constexpr int kPinned = 2;
}  // namespace

Cache::Cache(int capacity_arg, int block_length_arg)
    : next_slot(0), capacity(capacity_arg), block_length(block_length_arg), page_faults(0) {
    if (capacity < 0) error("Cache size cannot be negative\n", true);
    if (block_length < 1) error("Cache: block length must be positive\n", true);
    allocate_slots();
}

Cache::~Cache() = default;

void Cache::allocate_slots() {
    slot_block.assign(capacity, 0);
    slot_owner.assign(capacity, nullptr);
    slot_state.assign(capacity, kFree);
    slot_age.assign(capacity, 0);
    slot_dirty.assign(capacity, false);
    slot_data.reset(capacity > 0 ? new char[static_cast<size_t>(capacity) * block_length] : nullptr);
}

void Cache::check_block(int b, CacheOwner* owner) const {
    BlockFile& file = owner->owner_file();
    if (b < 0 || b >= file.get_block_count()) {
        std::printf("Requested block %d is illegal.", b);
        error("\n", true);
    }
    // Slots and file blocks must have the same length, or a copy would run past a buffer.
    if (file.get_block_length() != block_length) {
        std::string msg = "Cache: block length " + std::to_string(file.get_block_length()) + " of " +
                          file.get_filename() + " differs from the cache's block length " +
                          std::to_string(block_length) + "\n";
        error(msg.c_str(), true);
    }
}

int Cache::find_slot(int b, const CacheOwner* owner) {
    int found = -1;
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] == kFree) continue;
        if (found < 0 && slot_block[i] == b && slot_owner[i] == owner) {
            slot_age[i] = 0;
            found = i;
        } else {
            slot_age[i]++;
        }
    }
    return found;
}

int Cache::choose_slot() {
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
    if (slot_dirty[victim]) slot_owner[victim]->owner_file().write_block(slot(victim), slot_block[victim]);
    slot_state[victim] = kFree;
    slot_dirty[victim] = false;
    next_slot = (victim + 1) % capacity;
    return victim;
}

bool Cache::read_block(char* buffer, int b, CacheOwner* owner) {
    check_block(b, owner);
    int s = find_slot(b, owner);
    if (s >= 0) {
        std::memcpy(buffer, slot(s), block_length);
        return true;
    }
    page_faults++;
    s = choose_slot();
    if (s < 0) {
        owner->owner_file().read_block(buffer, b);
        return true;
    }
    owner->owner_file().read_block(slot(s), b);
    slot_block[s] = b;
    slot_owner[s] = owner;
    slot_state[s] = kInUse;
    slot_age[s] = 0;
    std::memcpy(buffer, slot(s), block_length);
    return true;
}

bool Cache::write_block(const char* buffer, int b, CacheOwner* owner) {
    check_block(b, owner);
    int s = find_slot(b, owner);
    if (s >= 0) {
        std::memcpy(slot(s), buffer, block_length);
        slot_dirty[s] = true;
        return true;
    }
    s = choose_slot();
    if (s < 0) {
        owner->owner_file().write_block(buffer, b);
        return true;
    }
    std::memcpy(slot(s), buffer, block_length);
    slot_block[s] = b;
    slot_owner[s] = owner;
    slot_state[s] = kInUse;
    slot_age[s] = 0;
    slot_dirty[s] = true;
    return true;
}

void Cache::flush() {
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] != kFree && slot_dirty[i]) slot_owner[i]->owner_file().write_block(slot(i), slot_block[i]);
        slot_state[i] = kFree;
        slot_dirty[i] = false;
    }
}

bool Cache::pin_block(int b, CacheOwner* owner) {
    check_block(b, owner);
    int s = find_slot(b, owner);
    if (s < 0) return false;
    slot_state[s] = kPinned;
    return true;
}

bool Cache::unpin_block(int b, CacheOwner* owner) {
    check_block(b, owner);
    for (int i = 0; i < capacity; i++) {
        if (slot_state[i] != kFree && slot_block[i] == b) {
            slot_state[i] = kInUse;
            break;
        }
    }
    return true;
}

void Cache::unpin_all() {
    for (int i = 0; i < capacity; i++)
        if (slot_state[i] == kPinned) slot_state[i] = kInUse;
}

void Cache::resize(int new_capacity) {
    if (new_capacity < 0) error("Cache size cannot be negative\n", true);
    next_slot = 0;
    flush();
    capacity = new_capacity;
    allocate_slots();
}

}  // namespace quillon
