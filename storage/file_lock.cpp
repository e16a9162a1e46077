/*
 * Takes or changes a flock on a descriptor, restarting after signals and reporting a busy lock as
 * EWOULDBLOCK.
 */
#include "storage/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace quillon {

int lock_file(int fd, LockKind kind, bool wait) {
    int op = (kind == LockKind::shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
    while (::flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

}  // namespace quillon
