// Whole-buffer I/O at a file offset on a descriptor, fsync of a file and of the folder
// that holds a name, the name operations of a transaction (remove, rename, cut), and
// fault hooks for tests.
//
// Every call either transfers the whole buffer or reports the system's reason as an
// errno value (0 on success); interrupted and partial transfers are resumed. Nothing
// here ends the process or prints: the callers name the file and the block.
// The fault hooks are process-wide and meant for tests. fail_nth_write makes the Nth
// write_at from then on fail as a full disk would, without touching the file.
// fail_nth_call does the same over every call that changes something on disk: writes,
// syncs (of a file or a folder), cuts, removals, links and renames, so that a test can
// fail each step of a commit or a rollback in turn. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {

// 0, or the errno of the failure. A read that meets the end of the file early
// reports how much it got in `got` and returns 0.
int read_at(int fd, void* buffer, std::size_t length, off_t offset, std::size_t& got);
int write_at(int fd, const void* buffer, std::size_t length, off_t offset);
int sync_file(int fd);
// Makes a created, renamed or removed name in the folder of `path` durable.
int sync_folder_of(const std::string& path);
std::string folder_of(const std::string& path);
std::string base_of(const std::string& path);
// ftruncate
int cut_file(int fd, std::int64_t length);
// unlink
int remove_name(const std::string& path);
// rename, replacing whatever `to` names
int rename_name(const std::string& from, const std::string& to);
// Renames only when `to` does not exist (EEXIST otherwise), atomically: renameat2 with
// RENAME_NOREPLACE, or a hard link and the removal of `from` where the file system
// has no such rename.
int rename_new(const std::string& from, const std::string& to);

// Follows symlinks in the last component of path until it names something that is
// not a symlink (or nothing); the folders on the way stay as they are given. 0, or
// ELOOP after too many links, or the errno of a failed readlink.
int resolve_final_link(const std::string& path, std::string& real);

// The identity of an open file: two descriptors, or a descriptor and a name, are the
// same file when their device and inode agree (and the birth time, where the file
// system records one).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birth_seconds = 0;  // 0: unknown
    std::uint32_t birth_nanoseconds = 0;
    bool same_as(const FileIdentity& other) const;
};
// 0, or the errno of the failure.
int identity_of(int fd, FileIdentity& id);
int identity_of(const std::string& path, FileIdentity& id);

// Arms the hook: the nth write_at from now (1 = the next one) fails with `err`.
// n <= 0 disarms it.
void fail_nth_write(long long n, int err);
// The number of write_at calls made so far, for choosing n.
long long write_calls();
// Arms the hook over every changing call (see above); n <= 0 disarms it.
void fail_nth_call(long long n, int err);
long long changing_calls();

}  // namespace quillon
