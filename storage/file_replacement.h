// FileReplacement: a new file written under a temporary name in the target's folder and
// renamed over the target only when it is complete, so that whoever opens the target
// sees either its old state (no file, or the file that was there) or the whole new file.
//
// A target that is a symlink is followed once: the temporary file lives beside the file
// it reaches, which is the one replaced. The temporary name is unpredictable, and its
// file is to be created exclusively (FileOptions::create_new) with the target's mode,
// so nothing planted under a name in a shared folder is ever written through.
// While the object lives it holds the exclusive lock of an existing target, so no other
// process reads or changes the old file as it is replaced, and a process waiting for
// that lock finds the new file when it gets it; a rollback journal the old file still
// had is settled first, as the next opening would, so that it can never be applied to
// the new file, and a journal left under the target's name is moved aside before the
// rename. The temporary file (and a journal beside it) is removed unless commit() ran;
// temporary files that builds killed half-way left beside the target (no process holds
// their lock any more) are removed when the next replacement starts.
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
    // The permission bits the new file takes: the target's, or -1 when there is none.
    int new_file_mode() const { return mode; }
    // Requires: the temporary file is complete, synced and closed by its writer.
    // Renames it over the target and (with sync) makes the new name durable. With
    // replace false, an existing target is kept, atomically against any other creator:
    // false then, and nothing is renamed.
    bool commit(bool sync, bool replace = true);

private:
    void lock_target();

    std::string target;  // as given, for messages
    std::string real;    // what it reaches
    std::string temp;
    bool wait = false;
    int target_fd = -1;
    int mode = -1;
    bool committed = false;
};

}  // namespace quillon
