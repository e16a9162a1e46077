// Journal: the rollback journal of one block file, kept beside it as "<file>-journal".
//
// During a transaction the journal holds the original bytes of every block that existed
// when the transaction began, saved before the block's first overwrite (the header block
// included). Blocks appended in the transaction are not saved: a rollback cuts the file
// back to its length at the start instead. A block may be saved earlier, when it is
// first read, so that one sync covers the originals of many later overwrites. The caller
// makes a block's record durable (make_durable) before it overwrites the block; removing
// the journal is the commit point: once it is gone nothing rolls back.
//
// A journal belongs to one file: it records the device, inode and (where the file system
// keeps one) birth time of the file it protects, with the file's length, block count and
// a checksum of its header block at the start. A journal found when a file is opened
// belongs to a transaction that never finished; it is applied only to its own file, and
// only when every start length and block number in it fits that file:
//   - applicable: rolled back, restoring the file exactly as it was at the start;
//   - empty (cut short before its header was whole, so nothing had been overwritten): removed;
//   - stale (another file's, or one this file cannot have come from): moved aside as
//     "<file>-journal.stale-N", never applied;
//   - refused (a symlink, not a regular file, a file with other names, or owned by
//     neither the file's owner, the user running the program nor root, as a journal
//     planted in a shared folder is):
//     never applied, and moved aside when the folder allows it;
//   - damaged (a whole header or record that contradicts itself or the file): the
//     opening stops with an Error naming the journal and the damage; nothing is changed.
// A record cut short or failing its checksum ends the journal: it was being written when
// the process stopped, so neither it nor any later record had been synced, and their
// blocks were never overwritten.
//
// Journal format (integers little-endian; L = block length of the file):
//   offset 0   8 bytes  "QJOURNL2"
//   offset 8   4 bytes  L
//   offset 12  4 bytes  block count of the file at the start of the transaction
//   offset 16  8 bytes  length of the file in bytes at the start
//   offset 24  8 bytes  device of the file
//   offset 32  8 bytes  inode of the file
//   offset 40  8 bytes  birth time of the file, seconds (0: unknown)
//   offset 48  4 bytes  birth time, nanoseconds
//   offset 52  4 bytes  checksum of the file's header block (L bytes) at the start
//   offset 56  4 bytes  checksum of bytes 0 .. 55
//   then records of L + 8 bytes each:
//     4 bytes  physical block number p (0 = the header block), p * L < the start length
//     L bytes  the block as it was (zeros past the end of a short last block)
//     4 bytes  checksum of the record's first L + 4 bytes
// Journals of the earlier format ("QJOURNAL", a 28-byte header of L, block count, start
// length and a checksum; the same records) recorded no file; they are applied when
// everything they hold fits the file.
//
// The object owns the journal's descriptor, none of the block file's. Failures throw
// an Error naming the journal (or the file) and the system's reason.
// Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/file_io.h"

namespace quillon {

class Journal {
public:
    static constexpr int kHeaderSize = 60;

    // file_path names the file whose journal this is (symlinks already resolved);
    // messages name the journal of shown_file instead, when given (a build's temporary
    // file is named as the file it is to replace).
    explicit Journal(const std::string& file_path, const std::string& shown_file = std::string());
    // Closes the journal; a journal file that exists stays for the next open to roll back.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    static std::string path_for(const std::string& file_path) { return file_path + "-journal"; }
    static bool present(const std::string& file_path);

    const std::string& path() const { return path_; }

    // The open file the journal protects; read for its identity, its mode and, when a
    // journal is created, its header block. Requires: called before begin().
    void attach(int file_fd);
    // Starts a transaction over a file of `length` bytes with `block_count` data blocks.
    void begin(std::int64_t length, int block_count, int block_length, bool sync);
    // Whether physical block p existed at the start and has not been saved since.
    bool needs(std::int64_t p) const {
        return p < static_cast<std::int64_t>(saved.size()) && saved[static_cast<std::size_t>(p)] == 0;
    }
    // Whether physical block p existed at the start (its original must be kept).
    bool existed(std::int64_t p) const { return p < static_cast<std::int64_t>(saved.size()); }
    // Appends the original bytes of physical block p (block_length bytes); the journal
    // file is created by the first record of a transaction.
    void save(std::int64_t p, const char* original);
    // Requires: existed(p) and p saved. Its record, and every record before it, reach
    // stable storage (with sync on) unless an earlier sync already covered it.
    void make_durable(std::int64_t p);
    // Whether this transaction has a journal file.
    bool started() const { return fd >= 0; }
    std::int64_t start_length() const { return start_length_; }
    // The commit point: the journal file goes. Throws when it cannot be removed (the
    // transaction is then not committed). Returns 0, or the errno of the folder's sync
    // that followed a removal: the transaction is committed either way.
    int remove();

    // What a journal found beside a file is to it, decided without changing anything.
    enum class Verdict { none, empty, applicable, stale, refused };
    struct Finding {
        Verdict verdict = Verdict::none;
        std::string reason;  // why stale or refused
    };
    // file_fd: the file, open for reading at least. Throws for a damaged journal.
    static Finding inspect(const std::string& file_path, int file_fd);
    // Acts on a finding (file_fd open for writing when it is applicable): rolls back,
    // removes or moves aside. Returns the line that tells what happened, for the error
    // stream ("" for none); `shown` is the file's name as the user gave it.
    static std::string settle(const Finding& finding, const std::string& file_path, const std::string& shown,
                              int file_fd, bool sync);
    // Moves the journal beside file_path aside as "<journal>.stale-N"; the new name, or
    // "" with err set when it cannot be moved.
    static std::string set_aside(const std::string& file_path, int& err);

private:
    [[noreturn]] void failure(const char* what, int err) const;
    void create();

    std::string path_;
    std::string shown_;  // the journal's name in messages
    int fd = -1;
    int file_fd_ = -1;
    FileIdentity identity;
    unsigned file_mode = 0644;
    bool sync_ = true;
    bool unsynced = false;
    int block_length_ = 0;
    int start_count = 0;
    std::int64_t start_length_ = 0;
    std::int64_t end = 0;                // where the next record goes
    // Per physical block that existed at the start: 0 while not saved, else the sync
    // generation it was saved in; a record is durable once `generation` has moved past it.
    std::vector<std::uint32_t> saved;
    std::uint32_t generation = 1;
    std::vector<std::int64_t> saved_list;
    std::vector<unsigned char> record;   // one record, reused
};

}  // namespace quillon
