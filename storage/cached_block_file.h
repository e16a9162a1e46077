// CachedBlockFile: a BlockFile with a private block cache, for a user that wants
// caching for one file without a shared Cache.
//
// The file format is BlockFile's. The object owns its slots (up to capacity buffers of
// the file's block length, the stored one for an opened file, each taken when first
// used) and counts its own read
// misses in `page_faults`. Replacement follows the shared cache's rules without
// owners: a free slot from `next_slot` on, else the slot with the greatest age
// (lowest index on ties), a dirty victim being written to the file first. Dirty
// blocks reach the file on eviction, `flush`, `resize` and destruction.
//
// The slots are a SlotTable without owners; write-back goes to the base BlockFile.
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

#include "storage/block_file.h"
#include "storage/slot_table.h"

namespace quillon {

class CachedBlockFile : public BlockFile, private SlotTable<NoOwner> {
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

    using SlotTable::next_slot;
    using SlotTable::capacity;
    int page_faults = 0;

private:
    int find_slot(int b) { return lookup_slot(b, NoOwner()); }
    int choose_slot();
    // Write-back of a slot: to the base file, past this class's cache.
    auto file_writer() {
        return [this](NoOwner, int b, const char* data) { BlockFile::write_block(data, b); };
    }
    bool legal(int b) const { return b >= 0 && b < get_block_count(); }
};

}  // namespace quillon
