#include "storage/file_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "storage/file_io.h"
#include "storage/file_lock.h"
#include "storage/journal.h"

namespace quillon {

namespace {

[[noreturn]] void fail(const std::string& path, const char* what, int err) {
    std::string msg = "BlockFile: " + path + ": " + what + ": " + std::strerror(err) + "\n";
    throw Error(ErrorKind::io_failure, msg);
}

std::string temp_name_for(const std::string& target) {
    const std::string folder = folder_of(target);
    std::size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return (folder == "." && slash == std::string::npos ? std::string() : folder + "/") + "." + base + ".build-" +
           std::to_string(static_cast<long>(::getpid()));
}

}  // namespace

FileReplacement::FileReplacement(const std::string& target_arg, bool wait)
    : target(target_arg), temp(temp_name_for(target_arg)) {
    target_fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (target_fd < 0 && errno == EACCES) target_fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (target_fd < 0 && errno != ENOENT) fail(target, "cannot open", errno);
    if (target_fd >= 0) {
        int err = lock_file(target_fd, LockKind::EXCLUSIVE, wait);
        if (err == EWOULDBLOCK) {
            ::close(target_fd);
            target_fd = -1;
            throw Error(ErrorKind::io_failure, "tree file " + target + " is in use by another process\n");
        }
        if (err != 0) fail(target, "cannot lock", err);
        if (Journal::present(target)) Journal::roll_back(target, target_fd, true);
    }
    // A leftover of an earlier run of this process id is never anyone's file.
    ::unlink(temp.c_str());
    ::unlink(Journal::path_for(temp).c_str());
}

FileReplacement::~FileReplacement() {
    if (!committed) {
        ::unlink(temp.c_str());
        ::unlink(Journal::path_for(temp).c_str());
    }
    if (target_fd >= 0) ::close(target_fd);
}

void FileReplacement::commit(bool sync) {
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(target, "cannot rename the new file into place", errno);
    committed = true;
    if (sync) {
        if (int err = sync_folder_of(target)) fail(target, "cannot sync the folder", err);
    }
}

}  // namespace quillon
