/*
 * Serves one file's block reads and writes from memory slots and reaches the file through the base
 * class's calls, so write-backs do not re-enter the cache. A read or write checks the block
 * number, looks the block up and on a miss asks for a slot, which may send a dirty victim to the
 * file first. A negative slot number means there is none to use, and the block then goes straight
 * from or to the file.
 */
#include "storage/cached_block_file.h"

#include <cstring>
#include <string>

#include "common/error.h"
#include "common/report_lines.h"

namespace quillon {

CachedBlockFile::CachedBlockFile(const char* name, int block_length, int capacity_arg)
    : BlockFile(name, block_length) {
    report_line("CachedBlockFile Version 1.0\n");
    if (capacity_arg < 0) error("Cache size cannot be negative", true, ErrorKind::bad_argument);
    // The stored block length of an opened file, not the argument, sizes the slots.
    rebuild_slots(capacity_arg, get_block_length());
    page_faults = 0;
}

CachedBlockFile::~CachedBlockFile() {
    // A destructor cannot pass a failure on; it reports it as a non-fatal error.
    try {
        flush();
    } catch (const Error& e) {
        print_error(e);
    }
}

int CachedBlockFile::cached_slot(int b) const { return first_slot_with_block(b); }

int CachedBlockFile::choose_slot() { return choose_free_slot(file_writer()); }

bool CachedBlockFile::read_block(char* buffer, int b) {
    if (!legal(b)) {
        throw Error(ErrorKind::bad_argument, "\n", "The requested block " + std::to_string(b) + " is illegal");
    }
    size_t len = static_cast<size_t>(get_block_length());
    int s = find_slot(b);
    if (s >= 0) {
        std::memcpy(buffer, slot_data_at(s), len);
        return true;
    }
    page_faults++;
    s = choose_slot();
    if (s < 0) return BlockFile::read_block(buffer, b);
    // The slot is labelled only after the file read, so a read that throws leaves no slot claiming
    // to hold block b.
    BlockFile::read_block(slot_data_at(s), b);
    occupy_slot(s, b, NoOwner(), false);
    std::memcpy(buffer, slot_data_at(s), len);
    return true;
}

bool CachedBlockFile::write_block(const char* buffer, int b) {
    if (!legal(b)) {
        throw Error(ErrorKind::bad_argument, "\n", "Requested block " + std::to_string(b) + " is illegal.");
    }
    size_t len = static_cast<size_t>(get_block_length());
    int s = find_slot(b);
    if (s < 0) {
        s = choose_slot();
        if (s < 0) return BlockFile::write_block(buffer, b);
        // A write miss reads nothing from the file, since the copy below replaces the whole block,
        // and it does not count in page_faults.
        occupy_slot(s, b, NoOwner(), true);
    }
    std::memcpy(slot_data_at(s), buffer, len);
    mark_slot_dirty(s);
    return true;
}

void CachedBlockFile::flush() {
    write_back_dirty(file_writer());
}

bool CachedBlockFile::pin_block(int b) {
    if (!legal(b)) {
        throw Error(ErrorKind::bad_argument, "\n", "Requested block " + std::to_string(b) + " is illegal.");
    }
    return find_slot(b) >= 0;
}

bool CachedBlockFile::unpin_block(int b) {
    if (!legal(b)) return false;
    unpin_first_with_block(b);
    return true;
}

void CachedBlockFile::unpin_all() { unpin_all_slots(); }

void CachedBlockFile::resize(int new_capacity) { resize_slots(new_capacity, file_writer()); }

bool CachedBlockFile::delete_last_blocks(int k) {
    const int old_count = get_block_count();
    if (!BlockFile::delete_last_blocks(k)) return false;
    // The old count had to be taken before the cut: if it falls from 10 to 7, the slots of blocks
    // 7, 8 and 9 go.
    discard_blocks(get_block_count(), old_count, NoOwner());
    return true;
}

}  // namespace quillon
