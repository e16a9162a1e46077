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
    const char* read_block_view(char* fallback, int b, CacheOwner* owner);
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

    void check_block(int b, CacheOwner* owner) const;
};

}  // namespace quillon
