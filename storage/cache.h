// Cache: a page cache of fixed-length blocks in front of the block files of
// one or more owners, and the system's I/O cost meter.
//
// A cached block is identified by (owner, block number); the cache reaches an
// owner's blocks only through the owner's BlockFile. Its meter, page_faults(), counts
// read misses (64 bits, so a long run never wraps); users read it, take differences
// across a query, and the best-first searches add their overflow charges to it.
// Pinned slots take part in replacement like slots in use. The cache owns its
// slots (a SlotTable keyed by block number and owner, so an evicted dirty block
// goes back to its own owner's file); its destructor writes nothing back (owners
// flush before they go).
// Not thread-safe; several owners are served one after another.
#pragma once

#include <cstdint>

#include "storage/block_file.h"
#include "storage/slot_table.h"

namespace quillon {

// What the cache needs of an owner: its identity (the object's address) and its file.
class CacheOwner {
public:
    virtual BlockFile& owner_file() = 0;

protected:
    ~CacheOwner() = default;
};

class Cache : private SlotTable<CacheOwner*> {
public:
    Cache(int capacity, int block_length);
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Requires: buffer holds block_length bytes.
    bool read_block(char* buffer, int b, CacheOwner* owner);
    // read_block without the copy: the block's bytes in their slot, valid until the next
    // call on this cache; without slots, what the file's read_block_view gives (its map,
    // or `fallback` with the block read into it). A memory-mapped (read-only) file's
    // blocks always come from its map: its slots only count hits and misses, so a larger
    // cache costs no copies.
    // Requires: fallback holds block_length bytes.
    const char* read_block_view(char* fallback, int b, CacheOwner* owner) {
        // The path of every node read of a mapped tree, once its first read found the file
        // mapped and of the cache's block length: no call through the owner, no probing.
        if (owner == mapped_owner && static_cast<unsigned>(b) < static_cast<unsigned>(mapped_blocks)) {
            if (capacity == 0) {
                page_faults_++;
                return mapped_file->mapped_view(b);
            }
            const int s = lookup_direct_slot(b);
            if (s < 0) {
                page_faults_++;
                take_direct_slot(b, write_to_owner);
            } else if (slot_dirty(s)) {
                return slot_data_at(s);
            }
            return mapped_file->mapped_view(b);
        }
        return read_block_view_checked(fallback, b, owner);
    }
    // A hint that the owner's block b is read soon: its lookup is fetched. Counts nothing.
    void prefetch_lookup(int b, const CacheOwner* owner) const {
        if (owner == mapped_owner && capacity > 0 && static_cast<unsigned>(b) < static_cast<unsigned>(mapped_blocks))
            prefetch_direct(b);
    }
    bool write_block(const char* buffer, int b, CacheOwner* owner);
    // A write of bytes the block already holds (in its slot, or in the file when no slot
    // has it): the slots change exactly as write_block would change them, so every later
    // hit and miss is the same, but nothing becomes dirty and nothing reaches the file.
    // Requires: buffer holds block_length bytes, the block's current contents.
    void write_unchanged_block(const char* buffer, int b, CacheOwner* owner);
    void flush();
    // The owner's dirty blocks reach its file; every slot keeps its block and age, so
    // later accesses hit and miss exactly as they would have (a commit costs no faults).
    void write_back(CacheOwner* owner);
    bool pin_block(int b, CacheOwner* owner);
    bool unpin_block(int b, CacheOwner* owner);
    void unpin_all();
    void resize(int new_capacity);
    // The meter: read misses since the cache was made or the meter was reset.
    std::int64_t page_faults() const { return page_faults_; }
    void reset_page_faults() { page_faults_ = 0; }
    // Counts n more misses: simulated page accesses that cost like node reads.
    void add_page_faults(int n) { page_faults_ += n; }
    // Drops every block of the owner unwritten: what a failed owner held never reaches
    // its file, and no later write-back reaches an owner that is gone.
    void discard_owner(CacheOwner* owner);

    int find_slot(int b, const CacheOwner* owner);
    int choose_slot();

    int get_capacity() const { return capacity; }
    int get_block_length() const { return block_length; }

    using SlotTable::next_slot;
    using SlotTable::capacity;
    int block_length;

private:
    std::int64_t page_faults_ = 0;
    // The owner whose reads take the path above (null: none): its file is mapped, has
    // the cache's block length and mapped_blocks blocks, and, with slots, its slots are
    // indexed by block number. Set by its first read; gone with its slots.
    const CacheOwner* mapped_owner = nullptr;
    BlockFile* mapped_file = nullptr;
    int mapped_blocks = 0;

    static void write_to_owner(CacheOwner* owner, int b, const char* data) { owner->owner_file().write_block(data, b); }
    const char* read_block_view_checked(char* fallback, int b, CacheOwner* owner);
    void forget_mapped_owner();
    void check_block(int b, CacheOwner* owner) const;
};

}  // namespace quillon
