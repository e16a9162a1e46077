#include "storage/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "quillon/error.h"
#include "storage/file_io.h"
#include "storage/file_lock.h"
#include "storage/journal.h"

namespace quillon {

namespace {

[[noreturn]] void fail(const std::string& path, const char* what, int err) {
    std::string msg = "BlockFile: " + path + ": " + what + ": " + std::strerror(err) + "\n";
    throw Error(ErrorKind::io_failure, msg);
}

std::string prefix_in_folder(const std::string& path) {
    return path.rfind('/') == std::string::npos ? std::string() : folder_of(path) + "/";
}

std::string temp_start(const std::string& target) { return "." + base_of(target) + ".build-"; }

// mkstemp's idea: a name nobody can guess, so nobody can plant a file under it first.
std::string temp_name_for(const std::string& target) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(target, "cannot choose a temporary name", errno);
        }
        got += static_cast<std::size_t>(n);
    }
    std::string name = prefix_in_folder(target) + temp_start(target);
    for (unsigned char b : bytes) name += kChars[b % (sizeof kChars - 1)];
    return name;
}

// When this process began (near enough: when the library was loaded).
const struct timespec kProcessStart = [] {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

bool changed_before_this_process(const struct stat& st) {
    return st.st_ctim.tv_sec < kProcessStart.tv_sec ||
           (st.st_ctim.tv_sec == kProcessStart.tv_sec && st.st_ctim.tv_nsec < kProcessStart.tv_nsec);
}

// Temporary files of builds that stopped half-way are removed, so that interrupted
// builds leave nothing behind for long. A build holds its file's lock from before its
// first byte to its rename, so a file of ours with bytes in it whose lock is free has
// been abandoned. An empty one may be a build's that has not locked it yet, unless it
// was made before this process began: a build killed between creating its file and
// writing the first block leaves one.
void remove_stale_temps(const std::string& target) {
    const std::string start = temp_start(target);
    DIR* dir = ::opendir(folder_of(target).c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, start.size(), start) != 0) continue;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0) continue;
        const std::string path = prefix_in_folder(target) + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_size >= 8 || changed_before_this_process(st)) && lock_file(fd, LockKind::exclusive, false) == 0) {
            ::unlink(path.c_str());
            ::unlink(Journal::path_for(path).c_str());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

FileReplacement::FileReplacement(const std::string& target_arg, bool wait_arg) : target(target_arg), wait(wait_arg) {
    if (int err = resolve_final_link(target, real)) fail(target, "cannot follow the symlink", err);
    temp = temp_name_for(real);
    lock_target();
    if (target_fd >= 0) {
        struct stat st;
        if (::fstat(target_fd, &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
    }
    remove_stale_temps(real);
}

// Locks the file the target names now (if any), again if it was replaced before the
// lock came, and settles a journal beside it.
void FileReplacement::lock_target() {
    bool writable = true;
    for (int tries = 1;; tries++) {
        if (tries > 1000) fail(target, "was replaced again and again while it was being locked", EAGAIN);
        writable = true;
        target_fd = ::open(real.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (target_fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) {
            writable = false;
            target_fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        if (target_fd < 0) {
            if (errno != ENOENT) fail(target, "cannot open", errno);
            break;
        }
        int err = lock_file(target_fd, LockKind::exclusive, wait);
        if (err == EWOULDBLOCK) {
            ::close(target_fd);
            target_fd = -1;
            throw Error(ErrorKind::io_failure, "tree file " + target + " is in use by another process\n");
        }
        if (err != 0) fail(target, "cannot lock", err);
        FileIdentity open_one, named;
        if (identity_of(target_fd, open_one) == 0 && identity_of(real, named) == 0 && open_one.same_as(named)) break;
        ::close(target_fd);
        target_fd = -1;
    }
    if (!Journal::present(real)) return;
    std::string line;
    if (target_fd >= 0) {
        struct stat st;
        if (::fstat(target_fd, &st) == 0 && !S_ISREG(st.st_mode)) return;  // refused later, as no tree file
        const Journal::Finding found = Journal::inspect(real, target_fd);
        if (found.verdict == Journal::Verdict::applicable && !writable)
            fail(target,
                 ("an unfinished transaction (" + Journal::path_for(real) +
                  ") must be rolled back, but the file cannot be opened for writing")
                     .c_str(),
                 EACCES);
        line = Journal::settle(found, real, target, target_fd, true);
    } else {
        int err = 0;
        const std::string to = Journal::set_aside(real, err);
        line = "BlockFile: " + target + ": " + Journal::path_for(real) +
               " belongs to another file (the file it was written for is gone); not applied" +
               (to.empty() ? std::string(", left in place: ") + std::strerror(err) : ", moved aside as " + to) + "\n";
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

FileReplacement::~FileReplacement() {
    if (!committed) {
        ::unlink(temp.c_str());
        ::unlink(Journal::path_for(temp).c_str());
    }
    if (target_fd >= 0) ::close(target_fd);
}

bool FileReplacement::commit(bool sync, bool replace) {
    // A target that appeared during the build is locked too before it is replaced, and
    // whatever journal its name has now is not the new file's.
    if (target_fd < 0) lock_target();
    if (!replace && target_fd >= 0) return false;
    if (Journal::present(real)) {
        int err = 0;
        const std::string to = Journal::set_aside(real, err);
        if (to.empty()) fail(target, ("cannot move " + Journal::path_for(real) + " aside").c_str(), err);
        const std::string line = "BlockFile: " + target + ": " + Journal::path_for(real) +
                                 " belongs to the file being replaced; not applied, moved aside as " + to + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    const int err = replace ? rename_name(temp, real) : rename_new(temp, real);
    if (err == EEXIST && !replace) return false;
    if (err != 0) fail(target, "cannot rename the new file into place", err);
    committed = true;
    if (sync) {
        if (int e = sync_folder_of(real))
            fail(target, "the new file is in place, but syncing its folder failed (a power loss may still undo it)", e);
    }
    return true;
}

}  // namespace quillon
