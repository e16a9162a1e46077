// BlockFile: a file of fixed-length blocks behind one header block.
//
// File format (L = block length, n = number of data blocks; integers int32 little-endian):
//   offset 0        4 bytes   L, 8 <= L <= kMaxBlockLength
//   offset 4        4 bytes   n
//   offset 8        L-8 bytes user header area (zeros when created; owned by the user afterwards)
//   offset (b+1)*L  L bytes   data block b, for b = 0 .. n-1
// The count at offset 4 is rewritten by every operation that changes it. A file may be
// longer than its blocks (dropped blocks keep their bytes), never shorter: such a file
// is refused when it is opened.
//
// The object owns its file descriptor and the lock on it: exclusive while the file is
// open for update, shared when it is open read-only (every write is then refused), so
// a reader never meets a half-done change and never writes. Each block is one positioned
// read or write of exactly L bytes; nothing seeks. A read-only file is mapped into memory
// once it is checked (and any unfinished transaction rolled back), and its blocks are
// copied from the map: the shared lock keeps every writer out while the map lives. When
// the system will not map it, blocks are read one by one as for a writer.
//
// Transactions (with FileOptions::journal): the file is always inside one, begun when
// it is opened and again after every commit or rollback. Before a block that existed at
// the start (the header block included) is first overwritten, its original bytes go to
// the rollback journal beside the file (when the block is first read, if it is read
// first), and its record reaches stable storage before the overwrite. commit()
// makes every write durable and removes the journal; rollback() puts the saved blocks
// back and cuts the file to its starting length. The commit point is the journal's
// removal: a failure after it (the folder's sync) is reported, but the transaction stays
// committed. A journal found at opening is the trace of a run that stopped half-way: it
// is rolled back before anything is read, with one line on the error stream, if it is
// this file's own (see journal.h for the journals that are set aside, refused or found
// damaged instead). The destructor writes nothing, so a transaction neither committed
// nor rolled back is undone by the next opening. A new file nobody sees before its
// first commit (FileOptions::unseen_until_commit) has no journal until then: should the
// work fail, its owner removes the file instead.
//
// A name that is a symlink is followed once, at opening: the journal lives beside the
// file it reaches. After getting its lock, an opening checks that the name still
// reaches the file it opened (device and inode) and opens again if not, so a process
// that waited while a build replaced the file works on the new one.
//
// Holding (with a journal and FileOptions::hold_bytes): blocks read, written or appended
// are kept in memory, up to that many bytes, and served from there; a changed block
// reaches the file once, at commit (or when the budget is spent, or before blocks are
// dropped), its original saved to the journal first as for any overwrite. A block
// written with the bytes it holds is not written at all. Nothing held outlives a
// rollback, and nothing held is written by the destructor: an uncommitted transaction
// is undone either way. The file's length and count on disk catch up at that flush.
//
// Every failure to read or write a whole block throws an Error naming the file, the
// block and the system's reason, so a truncated file never yields a block of garbage.
// Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace quillon {

class Journal;

// Large enough for any node a tree sensibly holds, small enough that a block and the
// buffers sized by it are cheap.
constexpr int kMaxBlockLength = 65536;

struct FileOptions {
    bool read_only = false;  // open, never create; shared lock; writes refused
    bool wait = false;       // wait for a lock another process holds instead of failing
    bool journal = false;    // transactions with a rollback journal
    bool sync = true;        // fsync the journal before overwrites, the file at commit
    // With a journal: bytes of blocks held in memory between commits (0: none). Held
    // blocks are read once, and changed ones written once, at commit, in block order.
    std::size_t hold_bytes = 0;
    // Create the file, and refuse a name that exists (whatever it names) rather than
    // open it: for files whose name is chosen to be new.
    bool create_new = false;
    int create_mode = -1;  // permission bits of a created file (-1: 0666 less the umask)
    // The name messages give the file, when it is not the one it is opened by: a file
    // built under a temporary name is named as the file it is to replace.
    std::string shown_name;
    // With journal and create_new: the file is one no reader sees until it is renamed
    // into place (a build's temporary file), and removed rather than rolled back if the
    // work fails. Its first transaction then keeps no journal, so nothing is saved or
    // synced before that commit, which syncs the file once; a rollback before it returns
    // the file to the header block it was created with. Later transactions have a
    // journal as usual.
    bool unseen_until_commit = false;
};

class BlockFile {
public:
    // The prefix: block length at offset 0, block count at offset 4.
    static constexpr int kPrefixSize = 8;
    static constexpr int kBlockLengthOffset = 0;
    static constexpr int kBlockCountOffset = 4;

    // Bytes a file of block_count blocks of block_length bytes needs (header block included).
    static long long required_size(int block_length, int block_count) {
        return (static_cast<long long>(block_count) + 1) * block_length;
    }

    // Opens the file if it exists (its stored block length replaces the argument),
    // otherwise creates it with the given block length (never in read-only mode).
    BlockFile(const char* name, int block_length, const FileOptions& options = FileOptions());
    ~BlockFile();
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    // Requires: buffer holds at least block_length - kPrefixSize bytes.
    void read_header(char* buffer);
    void write_header(const char* buffer);
    // Requires: buffer holds block_length bytes.
    bool read_block(char* buffer, int b);
    // The bytes of block b: in the map of a read-only file, otherwise read into
    // fallback (which then holds block_length bytes). Valid until the object is gone, or
    // until fallback is reused. Reads and checks exactly as read_block does.
    const char* read_block_view(char* fallback, int b);
    // Whether a writer's reads keep the blocks' originals for the journal (the default).
    // Reads that only look, such as a whole-tree check before the first change, need
    // not: an overwrite still saves its original first, just later.
    void keep_originals_when_read(bool keep) { keep_read_originals = keep; }
    bool write_block(const char* buffer, int b);
    int append_block(const char* buffer);
    // Appends count blocks laid out one after another in buffers, with one write; returns
    // the number of the first. The file ends as count append_block calls would leave it.
    // Requires: buffers holds count * block_length bytes, count >= 1.
    int append_blocks(const char* buffers, int count);
    bool delete_last_blocks(int k);

    // Every write so far reaches stable storage (unless sync is off) and, with a
    // journal, the transaction ends and the next one begins.
    void commit();
    // With a journal: the file returns to its state at the last commit (or opening).
    void rollback();

    // The owner renamed the file: messages and the journal follow the new name.
    // Requires: no write since the last commit.
    void renamed_to(const std::string& name);

    // For a look at a file before it is opened (reading its header, say): rolls back an
    // unfinished transaction (or removes a journal that restores nothing) as any opening
    // would, with its line on the error stream and under the same locks, so the file is
    // seen as it will be opened. A stale or refused journal is left to that opening.
    // Does nothing when there is no journal; throws as an opening would.
    static void settle_journal(const char* name, bool wait);

    int get_block_length() const { return block_length; }
    int get_block_count() const { return block_count; }
    const char* get_filename() const { return filename.c_str(); }
    bool is_read_only() const { return options.read_only; }
    // Whether blocks are read from a memory map rather than by system calls.
    bool is_mapped() const { return map != nullptr; }
    // Where block b lies in the map, or null when the file is not mapped: for a hint to
    // the processor to fetch it early, never for reading (a read goes through
    // read_block_view, which checks the number).
    const char* mapped_block_address(int b) const {
        return map != nullptr ? map + (static_cast<std::int64_t>(b) + 1) * block_length : nullptr;
    }
    // read_block_view of a mapped file's block, for a caller that has checked the
    // number. Requires: is_mapped(), 0 <= b < get_block_count().
    const char* mapped_view(int b) {
        position_block = b + 2 > block_count ? 0 : b + 2;
        return map + (static_cast<std::int64_t>(b) + 1) * block_length;
    }
    // The file's length in bytes now.
    std::int64_t file_length() const;

private:
    struct JournalOnly {};
    BlockFile(JournalOnly, const char* name, const FileOptions& options);
    void open_for_update();
    void open_shared();
    void open_read_only();
    void map_for_reading();
    void unmap();
    bool still_named(int on_fd) const;
    void settle_found_journal(int& on_fd, bool writable);
    static void report_settled(const std::string& line);
    void new_file();
    void lock(int on_fd, bool exclusive);
    void read_prefix();
    void start_journal();
    void begin_transaction();
    void rollback_to_created();
    void before_overwrite(std::int64_t physical);
    void save_original(std::int64_t physical);
    void write_count();
    // Holding: the held copy of block b, or null; a new one when the budget allows.
    char* held_block(int b) const {
        if (static_cast<std::size_t>(b) >= held_at.size() || held_at[static_cast<std::size_t>(b)] < 0) return nullptr;
        return arena.get() + static_cast<std::size_t>(held_at[static_cast<std::size_t>(b)]) * block_length;
    }
    void forget_held();
    const char* outside_arena(const char* buffer);
    char* hold_block(int b);
    void mark_held_dirty(int b);
    // Writes every changed held block (originals to the journal first) and the count.
    void write_held();
    // write_held, then lets every held block go.
    void release_held();
    void check_block(int b) const;
    void check_writable(int b) const;
    void position_after_header();
    void position_after_block(int b);
    [[noreturn]] void io_failure(const char* what, int b, int err = 0, ErrorKind kind = ErrorKind::io_failure) const;

    int fd = -1;
    const char* map = nullptr;  // the whole file as it was opened, read-only files only
    size_t map_length = 0;
    std::string filename;   // as given, for messages
    std::string real_path;  // what it named at opening, symlinks followed; the journal lives beside it
    int block_length;
    // The physical block a sequential reader would stand at after the last operation;
    // kept as the format's bookkeeping, no operation depends on it.
    int position_block;
    int block_count;
    FileOptions options;
    bool changed = false;  // written since the last commit or rollback
    bool keep_read_originals = true;
    // Null when there is no journal: without FileOptions::journal, and in the first
    // transaction of a file unseen until its commit.
    std::unique_ptr<Journal> journal;
    std::vector<char> original;  // one block read back for the journal
    // The user header area as the file holds it, when known: writing the same bytes
    // again is skipped, so closing an unchanged tree starts no transaction.
    std::vector<char> header_image;
    // Holding: the copies in one arena (grown by doubling up to the budget, so steady
    // work allocates nothing), each block's place in it (-1: not held), which places
    // changed since the last flush and their blocks, and whether the count on disk lags
    // behind block_count.
    std::unique_ptr<char[]> arena;
    std::size_t arena_blocks = 0, arena_used = 0;
    std::vector<int> held_at;
    std::vector<unsigned char> place_dirty;
    std::vector<int> held_dirty;
    bool count_held = false;
    std::vector<char> incoming;
    std::vector<char> held_run;  // a run of neighbouring held blocks, written at once
    static constexpr std::size_t kRunBlocks = 256;
};

}  // namespace quillon
