// Journal: the rollback journal of one block file, kept beside it as "<file>-journal".
//
// During a transaction the journal holds the original bytes of every block that existed
// when the transaction began, saved before the block's first overwrite (the header block
// included). Blocks appended in the transaction are not saved: a rollback cuts the file
// back to its length at the start instead. A block may be saved earlier, when it is
// first read, so that one sync covers the originals of many later overwrites. The caller
// makes a block's record durable (make_durable) before it overwrites the block; removing
// the journal is the commit point.
// A journal found when a file is opened belongs to a transaction that never finished,
// and rolling it back restores the file exactly as it was when that transaction began.
//
// Journal format (integers little-endian; L = block length of the file):
//   offset 0   8 bytes  "QJOURNAL"
//   offset 8   4 bytes  L
//   offset 12  4 bytes  block count of the file at the start of the transaction
//   offset 16  8 bytes  length of the file in bytes at the start of the transaction
//   offset 24  4 bytes  checksum of bytes 0 .. 23
//   then records of L + 8 bytes each:
//     4 bytes  physical block number p (0 = the header block), p * L < the start length
//     L bytes  the block as it was (zeros past the end of a short last block)
//     4 bytes  checksum of the record's first L + 4 bytes
// A record that is cut short or fails its checksum ends the journal: it was being
// written when the process stopped, so its block was never overwritten.
//
// The object owns the journal's descriptor, none of the block file's. Failures throw
// an Error naming the journal (or the file) and the system's reason.
// Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillon {

class Journal {
public:
    static constexpr int kHeaderSize = 28;

    explicit Journal(const std::string& file_path);
    // Closes the journal; a journal file that exists stays for the next open to roll back.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    static std::string path_for(const std::string& file_path) { return file_path + "-journal"; }
    static bool present(const std::string& file_path);

    const std::string& path() const { return path_; }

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
    // The commit point: the journal file goes (the folder is synced with sync on).
    void remove();

    // Restores the file at file_path (descriptor file_fd, open for writing) from its
    // journal, cuts it to its start length and removes the journal. False when no
    // journal is present. Requires: no process but the caller uses the file.
    static bool roll_back(const std::string& file_path, int file_fd, bool sync);

private:
    [[noreturn]] void failure(const char* what, int err) const;
    void create();

    std::string path_;
    int fd = -1;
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
