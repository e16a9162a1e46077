// TreeBinding: the Python class quillon.Tree, one stored tree opened through the
// Index facade.
//
// Owns its Index. Every call runs with the interpreter lock released and the tree's
// own mutex held, in that order (the mutex is never waited for while holding the
// interpreter lock, so two threads on one tree wait for each other instead of
// deadlocking); Python objects are only touched with the lock held, before and after.
//
// A tree made by Tree.memory lives in a folder of its own that closing removes.
//
// A tree opened for writing belongs to the process that opened it: its lock, cache and
// journal are that process's. A child made by fork() gets a copy of the object, which
// refuses every call (before it takes the mutex, which a parent's thread may have held
// at the fork) and is let go without closing, so the child writes nothing into a file
// its parent is changing. A read-only tree may be used in a child.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "python/array_args.h"
#include "python/errors.h"
#include "quillon/index.h"

namespace quillon {
namespace python {

// What reopening a tree in another process needs (pickling).
struct OpenOptions {
    std::string absolute_path;  // as it was when opened: the working folder may change
    int cache_blocks = 0;
    bool sync = true;
    bool interleaved = true;
};

class TreeBinding {
public:
    TreeBinding(std::unique_ptr<Index> index, const OpenOptions& options, std::string scratch_dir = std::string())
        : index_(std::move(index)),
          options_(options),
          order_{index_->dimension(), options.interleaved},
          scratch_dir_(std::move(scratch_dir)),
          readonly_(index_->readonly()) {}
    // Closing may fail (a write the disk refuses); a destructor can only report it.
    ~TreeBinding();
    TreeBinding(const TreeBinding&) = delete;
    TreeBinding& operator=(const TreeBinding&) = delete;

    // f(Index&) without the interpreter lock, with the tree's mutex. A file that fails
    // under it is raised as FileError naming the tree's file.
    template <typename F>
    auto run(F&& f) {
        refuse_in_child();
        try {
            pybind11::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> lock(mutex_);
            return f(*index_);
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::io_failure) raise_for_file(e, options_.absolute_path);
            throw;
        }
    }

    // f(Index& mine, Index& theirs) the same way, with both trees' mutexes (taken
    // together, so two joins in opposite directions cannot deadlock).
    template <typename F>
    auto run_with(TreeBinding& other, F&& f) {
        refuse_in_child();
        other.refuse_in_child();
        pybind11::gil_scoped_release unlocked;
        if (&other == this) {
            std::lock_guard<std::mutex> lock(mutex_);
            return f(*index_, *index_);
        }
        std::scoped_lock lock(mutex_, other.mutex_);
        return f(*index_, *other.index_);
    }

    // Closes the index (rolling back first when asked) and removes a memory tree's folder.
    void close(bool roll_back = false);

    int dimension() const { return order_.d; }
    const BoxOrder& order() const { return order_; }
    const OpenOptions& options() const { return options_; }
    bool in_memory() const { return !scratch_dir_.empty(); }

private:
    // A writer in a process other than its opener's: refused, with what to do instead.
    bool copied_by_fork() const { return !readonly_ && ::getpid() != owner_; }
    void refuse_in_child() const;
    void remove_scratch();

    std::mutex mutex_;
    std::unique_ptr<Index> index_;
    OpenOptions options_;
    BoxOrder order_;
    std::string scratch_dir_;
    bool readonly_;
    pid_t owner_ = ::getpid();
};

void bind_tree(pybind11::module_& m);

}  // namespace python
}  // namespace quillon
