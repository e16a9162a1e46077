#include "storage/cache.h"

#include <cstring>
#include <string>

#include "common/error.h"

namespace quillon {

Cache::Cache(int capacity_arg, int block_length_arg) : block_length(block_length_arg) {
    if (capacity_arg < 0) error("Cache size cannot be negative\n", true, ErrorKind::bad_argument);
    if (block_length < 1) error("Cache: block length must be positive\n", true, ErrorKind::bad_argument);
    rebuild_slots(capacity_arg, block_length);
}

Cache::~Cache() = default;

void Cache::check_block(int b, CacheOwner* owner) const {
    BlockFile& file = owner->owner_file();
    if (b < 0 || b >= file.get_block_count()) {
        throw Error(ErrorKind::bad_argument, "\n", "Requested block " + std::to_string(b) + " is illegal.");
    }
    // Slots and file blocks must have the same length, or a copy would run past a buffer.
    if (file.get_block_length() != block_length) {
        std::string msg = "Cache: block length " + std::to_string(file.get_block_length()) + " of " +
                          file.get_filename() + " differs from the cache's block length " +
                          std::to_string(block_length) + "\n";
        error(msg.c_str(), true, ErrorKind::bad_argument);
    }
}

int Cache::find_slot(int b, const CacheOwner* owner) { return lookup_slot(b, owner); }

int Cache::choose_slot() { return choose_free_slot(write_to_owner); }

bool Cache::read_block(char* buffer, int b, CacheOwner* owner) {
    const char* data = read_block_view(buffer, b, owner);
    if (data != buffer) std::memcpy(buffer, data, block_length);
    return true;
}

const char* Cache::read_block_view_checked(char* fallback, int b, CacheOwner* owner) {
    check_block(b, owner);
    BlockFile& file = owner->owner_file();
    // The first owner met with a mapped file takes the direct path from now on: its
    // block count is fixed while the map lives.
    if (mapped_owner == nullptr && file.is_mapped()) {
        index_directly(owner, file.get_block_count());
        if (capacity == 0 || directly_indexed_owner() == owner) {
            mapped_owner = owner;
            mapped_file = &file;
            mapped_blocks = file.get_block_count();
            return read_block_view(fallback, b, owner);
        }
    }
    int s = find_slot(b, owner);
    // A mapped file's slots count without copying: the map holds the same bytes (unless a
    // refused write left its bytes in a slot, which stay what a read sees until the
    // write-back fails). The slot's buffer is never taken otherwise.
    if (file.is_mapped() && (s < 0 || !slot_dirty(s))) {
        if (s < 0) {
            page_faults_++;
            take_slot(b, owner, false, write_to_owner);
        }
        return file.read_block_view(fallback, b);
    }
    if (s >= 0) return slot_data_at(s);
    page_faults_++;
    s = choose_slot();
    if (s < 0) return file.read_block_view(fallback, b);
    file.read_block(slot_data_at(s), b);
    occupy_slot(s, b, owner, false);
    return slot_data_at(s);
}

bool Cache::write_block(const char* buffer, int b, CacheOwner* owner) {
    check_block(b, owner);
    int s = find_slot(b, owner);
    if (s < 0) {
        s = choose_slot();
        if (s < 0) {
            owner->owner_file().write_block(buffer, b);
            return true;
        }
        occupy_slot(s, b, owner, true);
    }
    std::memcpy(slot_data_at(s), buffer, block_length);
    mark_slot_dirty(s);
    return true;
}

void Cache::write_unchanged_block(const char* buffer, int b, CacheOwner* owner) {
    check_block(b, owner);
    if (find_slot(b, owner) >= 0) return;
    int s = choose_slot();
    if (s < 0) return;
    occupy_slot(s, b, owner, false);
    std::memcpy(slot_data_at(s), buffer, block_length);
}

// Empties the slots too: owners flush when they go, so no slot outlives its owner.
void Cache::flush() {
    write_back_dirty(write_to_owner);
    free_all_slots();
    forget_mapped_owner();
}

void Cache::forget_mapped_owner() {
    mapped_owner = nullptr;
    mapped_file = nullptr;
    mapped_blocks = 0;
}

void Cache::write_back(CacheOwner* owner) { write_back_owner(owner, write_to_owner); }

bool Cache::pin_block(int b, CacheOwner* owner) {
    check_block(b, owner);
    int s = find_slot(b, owner);
    if (s < 0) return false;
    pin_slot(s);
    return true;
}

bool Cache::unpin_block(int b, CacheOwner* owner) {
    check_block(b, owner);
    unpin_first_with_block(b);
    return true;
}

void Cache::unpin_all() { unpin_all_slots(); }

void Cache::discard_owner(CacheOwner* owner) {
    discard_owner_slots(owner);
    if (owner == mapped_owner) forget_mapped_owner();
}

// Emptying the slots before the rebuild is moot, so writing the dirty ones back is all of flush.
void Cache::resize(int new_capacity) {
    resize_slots(new_capacity, write_to_owner);
    forget_mapped_owner();
}

}  // namespace quillon
