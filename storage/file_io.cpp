/*
 * Wraps the system's file calls so that each operation returns 0 or an errno value, and repeats
 * transfers, syncs and cuts that a signal interrupts. Operations that change a file or a folder
 * first pass through a counter that can make a chosen call fail before it touches anything. The
 * counters and countdowns are plain variables shared by the whole process, with no locking.
 */
#include "storage/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillon {

namespace {
long long writes_until_failure = 0;  // 0: the hook is off
int injected_errno = 0;
long long calls = 0;

long long changes_until_failure = 0;
int injected_change_errno = 0;
long long changes = 0;

// Counts a changing call; the errno to fail it with, or 0.
int injected_change() {
    changes++;
    // With the countdown at 3, two calls pass and the third fails; it then rests at 0, so later
    // calls go through again.
    if (changes_until_failure > 0 && --changes_until_failure == 0) return injected_change_errno;
    return 0;
}
}  // namespace

long long write_calls() { return calls; }
long long changing_calls() { return changes; }

void fail_nth_write(long long n, int err) {
    writes_until_failure = n > 0 ? n : 0;
    injected_errno = err;
}

void fail_nth_call(long long n, int err) {
    changes_until_failure = n > 0 ? n : 0;
    injected_change_errno = err;
}

// Reaching the end of the file is not an error: asking for 4096 bytes when 1000 remain returns 0
// with got at 1000, so callers must compare got with the length they wanted.
int read_at(int fd, void* buffer, std::size_t length, off_t offset, std::size_t& got) {
    got = 0;
    char* p = static_cast<char*>(buffer);
    while (got < length) {
        ssize_t r = ::pread(fd, p + got, length - got, offset + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return 0;
}

int write_at(int fd, const void* buffer, std::size_t length, off_t offset) {
    calls++;
    // A failure from this hook returns before injected_change, so such a call counts as a write
    // but not as a change.
    if (writes_until_failure > 0 && --writes_until_failure == 0) return injected_errno;
    if (int err = injected_change()) return err;
    const char* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t w = ::pwrite(fd, p + done, length - done, offset + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a pwrite that keeps accepting no bytes would loop forever.
        if (w == 0) return EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

int sync_file(int fd) {
    if (int err = injected_change()) return err;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result can always be opened as a
// folder name.
std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int sync_folder_of(const std::string& path) {
    if (int err = injected_change()) return err;
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // Saved at once, because the close below may overwrite errno.
        err = errno;
        break;
    }
    ::close(fd);
    // Some file systems cannot sync a folder; the names are then as durable as they get.
    if (err == EINVAL || err == ENOTSUP) err = 0;
    return err;
}

// A length beyond the current end grows the file with zero bytes instead of cutting it.
int cut_file(int fd, std::int64_t length) {
    if (int err = injected_change()) return err;
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int remove_name(const std::string& path) {
    if (int err = injected_change()) return err;
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int rename_name(const std::string& from, const std::string& to) {
    if (int err = injected_change()) return err;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_new(const std::string& from, const std::string& to) {
    if (int err = injected_change()) return err;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // No such rename here: a new link fails when the name exists, just as atomically.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // Both names lead to the file until this succeeds; on an error here the new name already
    // exists.
    if (::unlink(from.c_str()) != 0) return errno;
    return 0;
}

// Follows links only in the last path component. A name that lstat cannot examine ends the walk
// with success, so a link to a file not yet created yields that file's name.
int resolve_final_link(const std::string& path, std::string& real) {
    real = path;
    for (int hops = 0;; hops++) {
        struct stat st;
        if (::lstat(real.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        // Forty links may be followed; a forty-first, as in a cycle, is refused.
        if (hops == 40) return ELOOP;
        // readlink cuts long targets silently, so the spare bytes reveal growth: a size of 10
        // gives a 12-byte buffer, and filling all 12 is rejected. A reported size of 0 falls back
        // to 255.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t n = ::readlink(real.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;  // changed under us
        std::string to(target.data(), static_cast<std::size_t>(n));
        if (to.empty()) return ENOENT;
        // A relative target counts from the link's own folder: "data/cur" pointing to "v2" becomes
        // "data/v2".
        if (to[0] != '/' && real.find('/') != std::string::npos) to = folder_of(real) + "/" + to;
        real = to;
    }
}

bool FileIdentity::same_as(const FileIdentity& other) const {
    if (device != other.device || inode != other.inode) return false;
    // A reused inode number shows in the birth time, where both sides know it.
    if (birth_seconds != 0 && other.birth_seconds != 0)
        return birth_seconds == other.birth_seconds && birth_nanoseconds == other.birth_nanoseconds;
    return true;
}

namespace {
int identity_at(int dirfd, const char* path, int flags, FileIdentity& id) {
    struct statx sx;
    if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0) return errno;
    id.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.inode = sx.stx_ino;
    id.birth_seconds = 0;
    id.birth_nanoseconds = 0;
    // Zero seconds mark an unknown birth time, which makes same_as settle for device and inode.
    if ((sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0)) {
        id.birth_seconds = sx.stx_btime.tv_sec;
        id.birth_nanoseconds = sx.stx_btime.tv_nsec;
    }
    return 0;
}
}  // namespace

// The empty path with AT_EMPTY_PATH makes statx describe the open descriptor itself, whatever its
// name is now.
int identity_of(int fd, FileIdentity& id) { return identity_at(fd, "", AT_EMPTY_PATH, id); }

int identity_of(const std::string& path, FileIdentity& id) { return identity_at(AT_FDCWD, path.c_str(), 0, id); }

}  // namespace quillon
