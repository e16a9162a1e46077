#include "storage/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillon {

namespace {
long long writes_until_failure = 0;  // 0: the hook is off
int injected_errno = 0;
long long calls = 0;
}  // namespace

long long write_calls() { return calls; }

void fail_nth_write(long long n, int err) {
    writes_until_failure = n > 0 ? n : 0;
    injected_errno = err;
}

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
    if (writes_until_failure > 0 && --writes_until_failure == 0) return injected_errno;
    const char* p = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        ssize_t w = ::pwrite(fd, p + done, length - done, offset + static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (w == 0) return EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

int sync_file(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int sync_folder_of(const std::string& path) {
    int fd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = sync_file(fd);
    ::close(fd);
    // Some file systems cannot sync a folder; the names are then as durable as they get.
    if (err == EINVAL || err == ENOTSUP) err = 0;
    return err;
}

}  // namespace quillon
