#include "storage/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string prefix_in_folder(const std::string& path) {
    return path.rfind('/') == std::string::npos ? std::string() : folder_of(path) + "/";
}

std::string temp_name_for(const std::string& target) {
    return prefix_in_folder(target) + "." + base_of(target) + ".build-" + std::to_string(static_cast<long>(::getpid()));
}

// Temporary files of builds whose process is gone (killed half-way) are removed, so
// that interrupted builds leave nothing behind for long.
void remove_stale_temps(const std::string& target) {
    const std::string start = "." + base_of(target) + ".build-";
    DIR* dir = ::opendir(folder_of(target).c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, start.size(), start) != 0) continue;
        const std::string digits = name.substr(start.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
            continue;
        const long pid = std::stol(digits);
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = prefix_in_folder(target) + name;
        ::unlink(path.c_str());
        ::unlink(Journal::path_for(path).c_str());
    }
    ::closedir(dir);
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
    remove_stale_temps(target);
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
