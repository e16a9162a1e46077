// CachedBlockFile: a BlockFile with a private block cache, for a user that wants
// caching for one file without a shared Cache.
//
// The file format is BlockFile's. The object owns its slots (capacity buffers of the
// file's block length, the stored one for an opened file) and counts its own read
// misses in `page_faults`. Replacement follows the shared cache's rules without
// owners: a free slot from `next_slot` on, else the slot with the greatest age
// (lowest index on ties), a dirty victim being written to the file first. Dirty
// blocks reach the file on eviction, `flush`, `resize` and destruction.
//
// Pinning: `pin_block` only reports whether a block is cached and replacement looks
// at no state but free, so a "pinned" block can still be evicted; the unpin
// operations merely reset state 2 to 1. Nothing here sets state 2, so no
// combination of pins can leave the cache without a victim.
//
// read_block, write_block and delete_last_blocks hide the base's non-virtual
// members; called through a BlockFile reference they bypass the cache.
// Not thread-safe; one owner.
#pragma once

#include <memory>
#include <vector>

#include "storage/block_file.h"

namespace quillon {

class CachedBlockFile : public BlockFile {
public:
    // Opens or creates the file, then sets up `capacity` empty slots.
    CachedBlockFile(const char* name, int block_length, int capacity);
    // Writes dirty blocks back before the file is closed.
    ~CachedBlockFile();
    CachedBlockFile(const CachedBlockFile&) = delete;
    CachedBlockFile& operator=(const CachedBlockFile&) = delete;

    // Requires: buffer holds get_block_length() bytes.
    bool read_block(char* buffer, int b);
    bool write_block(const char* buffer, int b);
    // Writes every dirty block back; the slots keep their blocks.
    void flush();
    bool pin_block(int b);
    bool unpin_block(int b);
    void unpin_all();
    // Flushes, then rebuilds `new_capacity` empty slots; page_faults is kept.
    void resize(int new_capacity);
    // Drops the last k blocks; slots holding dropped blocks are discarded unwritten,
    // so a later append of the same number never sees stale data and no write-back
    // ever targets a block that is gone.
    bool delete_last_blocks(int k);

    // The slot holding block b, or -1; unlike the internal lookup it ages nothing.
    int cached_slot(int b) const;

    int next_slot = 0;
    int capacity = 0;
    int page_faults = 0;

private:
    int find_slot(int b);
    int choose_slot();
    bool legal(int b) const { return b >= 0 && b < get_block_count(); }
    void allocate_slots();
    char* slot(int i) { return slot_data.get() + static_cast<size_t>(i) * get_block_length(); }

    std::vector<int> slot_block;
    std::vector<int> slot_state;  // 0 free, 1 in use, 2 pinned
    std::vector<int> slot_age;
    std::vector<bool> slot_dirty;
    std::unique_ptr<char[]> slot_data;
};

}  // namespace quillon
