// Whole-buffer I/O at a file offset on a descriptor, fsync of a file and of the folder
// that holds a name, and a fault hook for tests.
//
// Every call either transfers the whole buffer or reports the system's reason as an
// errno value (0 on success); interrupted and partial transfers are resumed. Nothing
// here ends the process or prints: the callers name the file and the block.
// The fault hook is process-wide and meant for tests: once armed, the Nth write from
// then on (counting every write_at call) fails with the given errno without touching
// the file, as a full disk would. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// Arms the hook: the nth write_at from now (1 = the next one) fails with `err`.
// n <= 0 disarms it.
void fail_nth_write(long long n, int err);
// The number of write_at calls made so far, for choosing n.
long long write_calls();

}  // namespace quillon
