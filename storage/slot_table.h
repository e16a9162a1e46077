// SlotTable: the slots of a block cache and the rules that fill, age and empty them,
// shared by the page cache in front of many owners and the block file with a cache
// of its own.
//
// The table owns, per slot, its state (free, in use, pinned), age, dirty mark, block
// number, owner and a data buffer of the slot length, plus the cyclic `next_slot`
// where the search for a free slot starts. A slot is keyed by (block number, owner);
// a single-user cache keys by block number alone with `NoOwner`. The table does no
// file I/O: whoever evicts or writes back passes the write as a callable, called as
// write(owner, block, data) for each dirty slot, so the bytes reach the right file.
// Invariants: a free slot is clean; at most one occupied slot holds a given key.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/error.h"

namespace quillon {

// The owner of every block of a cache that serves one user: all compare equal.
struct NoOwner {
    friend bool operator==(NoOwner, NoOwner) { return true; }
};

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
        slot_block.assign(capacity, 0);
        slot_owner.assign(capacity, Owner());
        slot_state.assign(capacity, kFree);
        slot_age.assign(capacity, 0);
        slot_dirty.assign(capacity, false);
        slot_data.clear();
        slot_data.resize(static_cast<size_t>(capacity));
    }

    // Resize: a negative capacity is fatal; otherwise every dirty block is written
    // back through `write` before all slots are rebuilt empty.
    template <typename Write>
    void resize_slots(int new_capacity, Write&& write) {
        if (new_capacity < 0) error("Cache size cannot be negative\n", true, ErrorKind::bad_argument);
        write_back_dirty(write);
        rebuild_slots(new_capacity, slot_length);
    }

    // Lookup with ageing: the occupied slot holding (b, owner) gets age 0 and is the
    // result, every other occupied slot ages by one; -1 when none holds it. Runs on
    // every block access, so it stays one pass without calls.
    template <typename Probe>
    int lookup_slot(int b, const Probe& owner) {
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

    // The first occupied slot holding block number b, whatever its owner; ages nothing.
    int first_slot_with_block(int b) const {
        for (int i = 0; i < capacity; i++) {
            if (slot_state[i] != kFree && slot_block[i] == b) return i;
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
        if (slot_dirty[victim]) write(slot_owner[victim], slot_block[victim], slot_data_at(victim));
        free_slot(victim);
        next_slot = (victim + 1) % capacity;
        return victim;
    }

    // Makes slot s (just chosen) hold block b of the owner, in use, age 0.
    void occupy_slot(int s, int b, const Owner& owner, bool dirty) {
        slot_block[s] = b;
        slot_owner[s] = owner;
        slot_state[s] = kInUse;
        slot_age[s] = 0;
        slot_dirty[s] = dirty;
    }

    // Writes every occupied dirty slot back through `write`, in index order, and
    // marks it clean; the slots keep their blocks.
    template <typename Write>
    void write_back_dirty(Write&& write) {
        for (int i = 0; i < capacity; i++) {
            if (slot_state[i] != kFree && slot_dirty[i]) {
                write(slot_owner[i], slot_block[i], slot_data_at(i));
                slot_dirty[i] = false;
            }
        }
    }

    // write_back_dirty for the slots of one owner only; no slot is aged or freed.
    template <typename Write>
    void write_back_owner(const Owner& owner, Write&& write) {
        for (int i = 0; i < capacity; i++) {
            if (slot_state[i] != kFree && slot_dirty[i] && slot_owner[i] == owner) {
                write(slot_owner[i], slot_block[i], slot_data_at(i));
                slot_dirty[i] = false;
            }
        }
    }

    // Drops, unwritten, every slot of the owner.
    void discard_owner_slots(const Owner& owner) {
        for (int i = 0; i < capacity; i++) {
            if (slot_state[i] != kFree && slot_owner[i] == owner) free_slot(i);
        }
    }

    void free_all_slots() {
        for (int i = 0; i < capacity; i++) free_slot(i);
    }

    // Drops, unwritten, every slot holding a block number from `first` on.
    void discard_blocks_from(int first) {
        for (int i = 0; i < capacity; i++) {
            if (slot_state[i] != kFree && slot_block[i] >= first) free_slot(i);
        }
    }

    void free_slot(int s) {
        slot_state[s] = kFree;
        slot_dirty[s] = false;
    }
    void pin_slot(int s) { slot_state[s] = kPinned; }
    // Sets the first occupied slot holding block number b, whatever its owner, in use.
    void unpin_first_with_block(int b) {
        int s = first_slot_with_block(b);
        if (s >= 0) slot_state[s] = kInUse;
    }
    void unpin_all_slots() {
        for (int i = 0; i < capacity; i++) {
            if (slot_state[i] == kPinned) slot_state[i] = kInUse;
        }
    }
    void mark_slot_dirty(int s) { slot_dirty[s] = true; }
    // A slot's buffer is allocated when the slot is first used, so a cache larger than
    // the trees it serves costs only the slots they fill.
    char* slot_data_at(int s) {
        std::unique_ptr<char[]>& data = slot_data[static_cast<size_t>(s)];
        if (data == nullptr) data.reset(new char[static_cast<size_t>(slot_length)]());
        return data.get();
    }

private:
    int slot_length = 0;
    std::vector<int> slot_block;
    std::vector<Owner> slot_owner;
    std::vector<int> slot_state;  // kFree, kInUse or kPinned
    std::vector<int> slot_age;
    std::vector<bool> slot_dirty;
    std::vector<std::unique_ptr<char[]>> slot_data;
};

}  // namespace quillon
