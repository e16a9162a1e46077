// FileReplacement: a new file written under a temporary name in the target's folder and
// renamed over the target only when it is complete, so that whoever opens the target
// sees either its old state (no file, or the file that was there) or the whole new file.
//
// While the object lives it holds the exclusive lock of an existing target, so no other
// process reads or changes the old file as it is replaced; a rollback journal the old
// file still had is rolled back first, as it would be by the next opening, so that it can
// never be applied to the new file. The temporary file (and a journal beside it) is
// removed unless commit() ran; temporary files that builds killed half-way left beside
// the target (their process is gone) are removed when the next replacement starts.
// Failures throw an Error with the file's name and the system's reason; a target that
// another process uses gives "tree file T is in use by another process".
// Not thread-safe; one owner.
#pragma once

#include <string>

namespace quillon {

class FileReplacement {
public:
    // wait: wait for another process's lock on the target instead of failing.
    FileReplacement(const std::string& target, bool wait);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    const std::string& temp_path() const { return temp; }
    const std::string& target_path() const { return target; }
    // Requires: the temporary file is complete, synced and closed by its writer.
    // Renames it over the target and (with sync) makes the new name durable.
    void commit(bool sync);

private:
    std::string target;
    std::string temp;
    int target_fd = -1;
    bool committed = false;
};

}  // namespace quillon
