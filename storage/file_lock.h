// Advisory whole-file locks between processes (flock): shared for readers, exclusive
// for a process that changes the file.
//
// A lock belongs to the open file description, so it lasts while the descriptor is
// open and goes with it when it is closed (or the process ends, however it ends).
// Two descriptors opened separately conflict even inside one process.
#pragma once

namespace quillon {

enum class LockKind { shared, exclusive };

// 0 once the lock is held; EWOULDBLOCK when another holder prevents it and `wait`
// is false; otherwise the errno of the failure. With `wait` it blocks until granted.
// Changing the kind of a lock already held is allowed.
int lock_file(int fd, LockKind kind, bool wait);

}  // namespace quillon
