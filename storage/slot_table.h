// SlotTable: the slots of a block cache and the rules that fill, age and empty them,
// shared by the page cache in front of many owners and the block file with a cache
// of its own.
//
// The table owns, per slot, its state (free, in use, pinned), dirty mark, block
// number, owner and a data buffer of the slot length, plus the cyclic `next_slot`
// where the search for a free slot starts. A slot is keyed by (block number, owner);
// a single-user cache keys by block number alone with `NoOwner`. The table does no
// file I/O: whoever evicts or writes back passes the write as a callable, called as
// write(owner, block, data) for each dirty slot, so the bytes reach the right file.
//
// The rules, which fix every choice the cache makes:
//   - a lookup ages every occupied slot by one except the one it finds, whose age
//     becomes 0; a slot just occupied has age 0;
//   - a missed lookup takes the slot at next_slot if free (next_slot advances), else
//     the first free slot after it, wrapping (next_slot stays), else the oldest slot,
//     lowest index on ties (next_slot goes just after it).
// Ages are kept as an order, not as numbers: every lookup ages all occupied slots but
// one alike, so the oldest slot is the one least recently found or occupied. A ring
// of the occupied slots from least to most recent gives it at once, and the oldest
// slot made the youngest (a hit on it, or a miss that takes it over) is one step of
// the ring's start, with no link rewritten. Ages never tie: each lookup makes at most
// one slot young, and a slot is occupied only after a lookup that found nothing. A
// hash index from (block, owner) to slot answers the lookups, and a two-level bitmap
// of free slots the search for a free slot, so no operation on the path of a block
// access scans the slots. One owner whose block count cannot change (a file mapped
// read-only) may have its slots indexed by block number instead, in an array of the
// file's length: a lookup is one load and a takeover two stores, with no probing.
//
// Slots take memory only when first used: a cache of many slots in front of a small
// tree costs what the tree needs. Slots never used count as free and lie above every
// used one (a slot is first used at the high-water mark).
// Invariants: a free slot is clean and not in the index or the age order; at most
// one occupied slot holds a given key. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace quillon {

// The owner of every block of a cache that serves one user: all compare equal.
struct NoOwner {
    friend bool operator==(NoOwner, NoOwner) { return true; }
};

// The identity an owner contributes to the index's hash: its address, or nothing.
inline std::uint64_t owner_hash(NoOwner) { return 0; }
template <typename T>
std::uint64_t owner_hash(const T* owner) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner));
}

template <typename Owner>
class SlotTable {
public:
    // The users read both directly; they change only through the operations below.
    int next_slot = 0;
    int capacity = 0;

protected:
    static constexpr int kFree = 0;
    static constexpr int kInUse = 1;
    static constexpr int kPinned = 2;

    SlotTable() = default;
    ~SlotTable() = default;
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    // Replaces every slot by `new_capacity` free, clean ones of `length` bytes and
    // restarts the free-slot search at 0. Nothing is written back here.
    void rebuild_slots(int new_capacity, int length) {
        next_slot = 0;
        capacity = new_capacity;
        slot_length = length;
        slots.clear();
        slots.shrink_to_fit();
        data.clear();
        data.shrink_to_fit();
        older.clear();
        older.shrink_to_fit();
        newer.clear();
        newer.shrink_to_fit();
        direct_block.clear();
        direct_block.shrink_to_fit();
        free_bits.clear();
        free_words.clear();
        freed_count = 0;
        pinned_count = 0;
        oldest = -1;
        drop_direct_index();
        index.assign(kMinIndex, IndexEntry{});
    }

    // From now on the slots of `owner` are indexed by block number, for blocks below
    // `block_count`, which must not change while the index lives (a read-only file's).
    // Only one owner at a time: while another has the index, this does nothing. The
    // index goes when the owner's slots do (discard_owner_slots, free_all_slots, a
    // rebuild), so a later owner at the same address starts afresh.
    void index_directly(const Owner& owner, int block_count) {
        if (has_direct || block_count <= 0 || capacity == 0 || capacity > kMaxDirectSlots) return;
        std::vector<int> moved;
        for (int i = 0; i < used(); i++) {
            if (slots[i].state != kFree && slots[i].owner == owner) {
                index_remove(i);
                moved.push_back(i);
            }
        }
        has_direct = true;
        direct_owner = owner;
        direct_slot.assign(static_cast<std::size_t>(block_count), 0);
        for (int i : moved) index_insert(i);
    }
    // The owner whose slots are indexed by block number (Owner() when none), and the
    // blocks the index covers.
    const Owner& directly_indexed_owner() const { return direct_owner; }
    int directly_indexed_blocks() const { return static_cast<int>(direct_slot.size()); }
    // The slot holding block b of the directly indexed owner, or -1; ages nothing.
    // Requires: 0 <= b < directly_indexed_blocks().
    int direct_slot_of(int b) const {
        const int s = static_cast<int>(direct_slot[static_cast<std::size_t>(b)]) - 1;
        return s >= 0 && direct_block[static_cast<std::size_t>(s)] == b ? s : -1;
    }
    // lookup_slot for block b of the directly indexed owner. Requires as direct_slot_of.
    int lookup_direct_slot(int b) {
        const int s = direct_slot_of(b);
        if (s >= 0) make_newest(s);
        return s;
    }
    // A hint that block b of the directly indexed owner is looked up soon.
    void prefetch_direct(int b) const { __builtin_prefetch(direct_slot.data() + b); }

    // Resize: a negative capacity is fatal; otherwise every dirty block is written
    // back through `write` before all slots are rebuilt empty.
    template <typename Write>
    void resize_slots(int new_capacity, Write&& write) {
        if (new_capacity < 0) error("Cache size cannot be negative\n", true, ErrorKind::bad_argument);
        write_back_dirty(write);
        rebuild_slots(new_capacity, slot_length);
    }

    // Lookup with ageing: the occupied slot holding (b, owner) gets age 0 and is the
    // result, every other occupied slot ages by one; -1 when none holds it.
    template <typename Probe>
    int lookup_slot(int b, const Probe& owner) {
        int s = indexed_slot(b, owner);
        if (s >= 0) make_newest(s);
        return s;
    }

    // The first occupied slot holding block number b, whatever its owner; ages nothing.
    // Keyed by block alone when there are no owners; with owners a scan, as only the
    // rarely used unpinning asks.
    int first_slot_with_block(int b) const {
        if (kOwnerless) return indexed_slot(b, Owner());
        for (int i = 0; i < used(); i++) {
            if (slots[i].state != kFree && slots[i].block == b) return i;
        }
        return -1;
    }

    // Replacement after a missed lookup: -1 without slots; the slot at next_slot if
    // free (next_slot advances); else the first free slot after it, wrapping
    // (next_slot stays); else the oldest slot, lowest index on ties, written back
    // through `write` if dirty, freed, with next_slot just after it. Pins do not
    // protect a slot.
    template <typename Write>
    int choose_free_slot(Write&& write) {
        if (capacity == 0) return -1;
        if (is_free(next_slot)) {
            int s = next_slot;
            next_slot = (next_slot + 1) % capacity;
            return s;
        }
        int s = first_free_after(next_slot);
        if (s >= 0) return s;
        int victim = oldest;
        if (slots[victim].dirty) write(slots[victim].owner, slots[victim].block, slot_data_at(victim));
        free_slot(victim);
        next_slot = (victim + 1) % capacity;
        return victim;
    }

    // choose_free_slot, then occupy_slot(s, b, owner, dirty) on the slot chosen: the same
    // slots, ages and next_slot, but an oldest slot taken over moves straight to its new
    // block, without passing through the free slots. -1 without slots.
    template <typename Write>
    __attribute__((noinline)) int take_slot(int b, const Owner& owner, bool dirty, Write&& write) {
        if (capacity == 0) return -1;
        // With every slot below capacity used and none freed since, none is free.
        if (used() < capacity || freed_count > 0) {
            const int s = choose_free_slot(write);
            occupy_slot(s, b, owner, dirty);
            return s;
        }
        const int victim = oldest;
        Slot& slot = slots[victim];
        if (slot.dirty) write(slot.owner, slot.block, slot_data_at(victim));
        if (slot.state == kPinned) pinned_count--;
        index_remove(victim);
        slot.block = b;
        slot.owner = owner;
        slot.state = kInUse;
        slot.dirty = dirty;
        index_insert(victim);
        make_newest(victim);  // the oldest: one step of the ring
        // The next victim's slot is read by the next takeover: fetched now, while the
        // walk that misses goes on.
        __builtin_prefetch(&slots[oldest]);
        next_slot = victim + 1 < capacity ? victim + 1 : 0;
        return victim;
    }

    // take_slot(b, directly indexed owner, clean, write) after lookup_direct_slot missed.
    // The common case on a full table, an oldest slot of the same owner, clean and not
    // pinned, is moved to block b with four stores and no probing.
    template <typename Write>
    int take_direct_slot(int b, Write&& write) {
        const int victim = oldest;
        if (used() < capacity || freed_count > 0 || direct_block[static_cast<std::size_t>(victim)] < 0 ||
            slots[victim].dirty || slots[victim].state != kInUse)
            return take_slot(b, direct_owner, false, write);
        slots[victim].block = b;
        direct_block[static_cast<std::size_t>(victim)] = b;
        direct_slot[static_cast<std::size_t>(b)] = static_cast<std::uint16_t>(victim + 1);
        oldest = newer[victim];  // the oldest made the youngest: one step of the ring
        __builtin_prefetch(&slots[oldest]);
        next_slot = victim + 1 < capacity ? victim + 1 : 0;
        return victim;
    }

    // Makes slot s (just chosen) hold block b of the owner, in use, age 0.
    void occupy_slot(int s, int b, const Owner& owner, bool dirty) {
        if (s >= used()) grow_to(s + 1);
        Slot& slot = slots[s];
        if (slot.state != kFree) free_slot(s);  // not reached through choose_free_slot
        clear_free_bit(s);
        slot.block = b;
        slot.owner = owner;
        slot.state = kInUse;
        slot.dirty = dirty;
        index_insert(s);
        append_newest(s);
    }

    // Writes every occupied dirty slot back through `write`, in index order, and
    // marks it clean; the slots keep their blocks.
    template <typename Write>
    void write_back_dirty(Write&& write) {
        for (int i = 0; i < used(); i++) {
            if (slots[i].state != kFree && slots[i].dirty) {
                write(slots[i].owner, slots[i].block, slot_data_at(i));
                slots[i].dirty = false;
            }
        }
    }

    // write_back_dirty for the slots of one owner only; no slot is aged or freed. A scan of
    // the slots used: it runs when an owner commits, not per block.
    template <typename Write>
    void write_back_owner(const Owner& owner, Write&& write) {
        for (int i = 0; i < used(); i++) {
            if (slots[i].state != kFree && slots[i].dirty && slots[i].owner == owner) {
                write(slots[i].owner, slots[i].block, slot_data_at(i));
                slots[i].dirty = false;
            }
        }
    }

    // Drops, unwritten, every slot of the owner. A scan: an owner is dropped once, when it fails.
    void discard_owner_slots(const Owner& owner) {
        for (int i = 0; i < used(); i++) {
            if (slots[i].state != kFree && slots[i].owner == owner) free_slot(i);
        }
        if (has_direct && direct_owner == owner) drop_direct_index();
    }

    void free_all_slots() {
        for (int i = 0; i < used(); i++) free_slot(i);
        drop_direct_index();
    }

    // Drops, unwritten, every slot holding a block number in [first, end) of the
    // owner; there are no others, as no slot holds a block at or past the file's end.
    void discard_blocks(int first, int end, const Owner& owner) {
        if (end - first > used()) {
            for (int i = 0; i < used(); i++) {
                if (slots[i].state != kFree && slots[i].block >= first) free_slot(i);
            }
            return;
        }
        for (int b = first; b < end; b++) {
            int s = indexed_slot(b, owner);
            if (s >= 0) free_slot(s);
        }
    }

    void free_slot(int s) {
        if (s >= used() || slots[s].state == kFree) return;
        if (slots[s].state == kPinned) pinned_count--;
        index_remove(s);
        unlink_age(s);
        slots[s].state = kFree;
        slots[s].dirty = false;
        set_free_bit(s);
    }
    void pin_slot(int s) {
        if (slots[s].state != kPinned) pinned_count++;
        slots[s].state = kPinned;
    }
    // Sets the first occupied slot holding block number b, whatever its owner, in use.
    void unpin_first_with_block(int b) {
        int s = first_slot_with_block(b);
        if (s >= 0) unpin_slot(s);
    }
    void unpin_all_slots() {
        for (int i = 0; pinned_count > 0 && i < used(); i++) unpin_slot(i);
    }
    void mark_slot_dirty(int s) { slots[s].dirty = true; }
    bool slot_dirty(int s) const { return slots[s].dirty; }
    // The data buffer of slot s, taken when first asked for. Requires: 0 <= s < capacity.
    char* slot_data_at(int s) {
        if (s >= used()) grow_to(s + 1);
        std::unique_ptr<char[]>& buffer = data[s];
        if (!buffer) buffer.reset(new char[static_cast<std::size_t>(slot_length)]());
        return buffer.get();
    }

private:
    static constexpr bool kOwnerless = std::is_same<Owner, NoOwner>::value;
    static constexpr int kEmpty = -1;
    // Slot numbers + 1 of the index by block number take two bytes, so that its lines
    // stay near the processor; a larger cache keeps the hash for every owner.
    static constexpr int kMaxDirectSlots = 65535;
    static constexpr std::size_t kMinIndex = 16;
    // Index places per slot used: a quarter full at most, so probes and the gap a
    // removal closes stay short.
    static constexpr std::size_t kIndexPerSlot = 4;

    struct Slot {
        int block = 0;
        Owner owner = Owner();
        int state = kFree;
        bool dirty = false;
    };

    int used() const { return static_cast<int>(slots.size()); }
    bool is_free(int s) const { return s >= used() || slots[s].state == kFree; }

    void unpin_slot(int s) {
        if (slots[s].state != kPinned) return;
        slots[s].state = kInUse;
        pinned_count--;
    }

    // Slots [used(), n) come into use: free, with no data yet. Their bits in the free
    // bitmap stay clear, as slots at and above the high-water mark are free anyway.
    void grow_to(int n) {
        slots.resize(n);
        data.resize(n);
        older.resize(n, -1);
        newer.resize(n, -1);
        direct_block.resize(n, -1);
        std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
        if (free_bits.size() < words) {
            free_bits.resize(words, 0);
            free_words.resize((words + 63) / 64, 0);
        }
        if (index.size() < kIndexPerSlot * static_cast<std::size_t>(n)) rebuild_index(kIndexPerSlot * static_cast<std::size_t>(n));
    }

    // ---- the age order: a ring of the occupied slots, `oldest` its start ----
    void append_newest(int s) {
        if (oldest < 0) {
            oldest = older[s] = newer[s] = s;
            return;
        }
        const int last = older[oldest];
        newer[last] = s;
        older[s] = last;
        newer[s] = oldest;
        older[oldest] = s;
    }
    void unlink_age(int s) {
        if (newer[s] == s) {
            oldest = -1;
        } else {
            newer[older[s]] = newer[s];
            older[newer[s]] = older[s];
            if (oldest == s) oldest = newer[s];
        }
        older[s] = newer[s] = -1;
    }
    void make_newest(int s) {
        if (s == oldest) {
            oldest = newer[s];  // the ring turns one step: s is now its last
            return;
        }
        if (s == older[oldest]) return;
        unlink_age(s);
        append_newest(s);
    }

    // ---- the free slots below the high-water mark, freed since first used ----
    void set_free_bit(int s) {
        std::size_t w = static_cast<std::size_t>(s) / 64;
        free_bits[w] |= std::uint64_t(1) << (s % 64);
        free_words[w / 64] |= std::uint64_t(1) << (w % 64);
        freed_count++;
    }
    void clear_free_bit(int s) {
        std::size_t w = static_cast<std::size_t>(s) / 64;
        std::uint64_t bit = std::uint64_t(1) << (s % 64);
        if ((free_bits[w] & bit) == 0) return;
        free_bits[w] &= ~bit;
        if (free_bits[w] == 0) free_words[w / 64] &= ~(std::uint64_t(1) << (w % 64));
        freed_count--;
    }
    // The lowest freed slot in [from, to), or -1.
    int first_freed_in(int from, int to) const {
        if (freed_count == 0 || from >= to) return -1;
        std::size_t w = static_cast<std::size_t>(from) / 64;
        std::uint64_t bits = free_bits[w] & (~std::uint64_t(0) << (from % 64));
        while (bits == 0) {
            // The next word with a freed slot, through the summary.
            std::size_t next = w + 1;
            std::size_t sw = next / 64;
            if (sw >= free_words.size()) return -1;
            std::uint64_t summary = (next % 64 == 0) ? free_words[sw] : free_words[sw] & (~std::uint64_t(0) << (next % 64));
            while (summary == 0) {
                if (++sw >= free_words.size()) return -1;
                summary = free_words[sw];
            }
            w = sw * 64 + static_cast<std::size_t>(__builtin_ctzll(summary));
            bits = free_bits[w];
        }
        int s = static_cast<int>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
        return s < to ? s : -1;
    }
    // The first free slot after `start` (which is occupied), cyclically; -1 if none.
    int first_free_after(int start) const {
        int s = first_freed_in(start + 1, used());
        if (s >= 0) return s;
        if (used() < capacity) return used();  // the first slot never used
        return first_freed_in(0, start);
    }

    // ---- the index from (block, owner) to occupied slot: linear probing ----
    template <typename Probe>
    std::size_t home(int b, const Probe& owner) const {
        std::uint64_t x = static_cast<std::uint64_t>(static_cast<std::uint32_t>(b)) * 0x9E3779B97F4A7C15ULL;
        x ^= owner_hash(owner) * 0xC2B2AE3D27D4EB4FULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x) & (index.size() - 1);
    }
    // An index place: the slot it names (kEmpty: none), with that slot's block and home
    // place, so that a probe compares and a removal moves places without reading the
    // slots (whose lines a long walk has pushed out of the processor's cache).
    struct IndexEntry {
        int slot = kEmpty;
        int block = 0;
        std::size_t home = 0;
    };
    template <typename Probe>
    bool indexed_directly(int b, const Probe& owner) const {
        return has_direct && owner == direct_owner && static_cast<std::size_t>(static_cast<unsigned>(b)) < direct_slot.size();
    }
    void drop_direct_index() {
        if (!has_direct) return;
        has_direct = false;
        direct_owner = Owner();
        direct_slot.clear();
        direct_slot.shrink_to_fit();
        std::fill(direct_block.begin(), direct_block.end(), -1);
        rebuild_index(index.size());  // the owner's slots still occupied go to the hash
    }
    template <typename Probe>
    int indexed_slot(int b, const Probe& owner) const {
        if (indexed_directly(b, owner)) return direct_slot_of(b);
        const std::size_t mask = index.size() - 1;
        for (std::size_t i = home(b, owner);; i = (i + 1) & mask) {
            const IndexEntry& e = index[i];
            if (e.slot == kEmpty) return -1;
            if (e.block == b && slots[e.slot].owner == owner) return e.slot;
        }
    }
    void index_insert(int s) {
        if (indexed_directly(slots[s].block, slots[s].owner)) {
            direct_slot[static_cast<std::size_t>(slots[s].block)] = static_cast<std::uint16_t>(s + 1);
            direct_block[static_cast<std::size_t>(s)] = slots[s].block;
        } else {
            hash_insert(s);
        }
    }
    void index_remove(int s) {
        if (indexed_directly(slots[s].block, slots[s].owner)) {
            // The block's place keeps naming s until another slot takes the block: a
            // lookup checks that s still holds it, so a takeover writes no far line.
            direct_block[static_cast<std::size_t>(s)] = -1;
        } else {
            hash_remove(s);
        }
    }
    void hash_insert(int s) {
        const std::size_t mask = index.size() - 1;
        const std::size_t h = home(slots[s].block, slots[s].owner);
        std::size_t i = h;
        while (index[i].slot != kEmpty) i = (i + 1) & mask;
        index[i] = IndexEntry{s, slots[s].block, h};
    }
    // Removes slot s and closes the gap, so every probe sequence stays unbroken.
    void hash_remove(int s) {
        const std::size_t mask = index.size() - 1;
        std::size_t hole = home(slots[s].block, slots[s].owner);
        while (index[hole].slot != s) hole = (hole + 1) & mask;
        for (std::size_t j = (hole + 1) & mask; index[j].slot != kEmpty; j = (j + 1) & mask) {
            const std::size_t h = index[j].home;
            // index[j] may fill the hole unless its home lies cyclically in (hole, j].
            bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
            if (!stays) {
                index[hole] = index[j];
                hole = j;
            }
        }
        index[hole] = IndexEntry{};
    }
    void rebuild_index(std::size_t at_least) {
        std::size_t size = kMinIndex;
        while (size < at_least) size *= 2;
        index.assign(size, IndexEntry{});
        for (int i = 0; i < used(); i++) {
            if (slots[i].state != kFree) index_insert(i);
        }
    }

    int slot_length = 0;
    std::vector<Slot> slots;                       // the slots used so far
    std::vector<std::unique_ptr<char[]>> data;     // their buffers, taken on first use
    std::vector<std::uint64_t> free_bits;          // per used slot: freed since first use
    std::vector<std::uint64_t> free_words;         // per word of free_bits: has a bit set
    std::vector<int> older;                        // per used slot: its neighbours in the age
    std::vector<int> newer;                        // ring, -1 when free
    int freed_count = 0;
    int pinned_count = 0;
    int oldest = -1;
    // The owner indexed by block number; per block the slot + 1 that last held it (0:
    // none), which holds it still when that slot's direct_block says so; per used slot
    // the block of that owner it holds (-1: none, or a block in the hash).
    bool has_direct = false;
    Owner direct_owner = Owner();
    std::vector<std::uint16_t> direct_slot;
    std::vector<int> direct_block;
    std::vector<IndexEntry> index = std::vector<IndexEntry>(kMinIndex);  // power-of-two size
};

}  // namespace quillon
