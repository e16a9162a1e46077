// TreeBinding: the Python class quillon.Tree, one stored tree opened through the
// Index facade.
//
// Owns its Index. Every call runs with the interpreter lock released and the tree's
// own mutex held, in that order (the mutex is never waited for while holding the
// interpreter lock, so two threads on one tree wait for each other instead of
// deadlocking); Python objects are only touched with the lock held, before and after.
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
#include <utility>

#include "quillon/index.h"

namespace quillon {
namespace python {

class TreeBinding {
public:
    explicit TreeBinding(std::unique_ptr<Index> index)
        : index_(std::move(index)), dimension_(index_->dimension()), readonly_(index_->readonly()) {}
    // Closing may fail (a write the disk refuses); a destructor can only report it.
    ~TreeBinding();
    TreeBinding(const TreeBinding&) = delete;
    TreeBinding& operator=(const TreeBinding&) = delete;

    // f(Index&) without the interpreter lock, with the tree's mutex.
    template <typename F>
    auto run(F&& f) {
        refuse_in_child();
        pybind11::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*index_);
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

    int dimension() const { return dimension_; }

private:
    // A writer in a process other than its opener's: refused, with what to do instead.
    bool copied_by_fork() const { return !readonly_ && ::getpid() != owner_; }
    void refuse_in_child() const;

    std::mutex mutex_;
    std::unique_ptr<Index> index_;
    int dimension_;
    bool readonly_;
    pid_t owner_ = ::getpid();
};

void bind_tree(pybind11::module_& m);

}  // namespace python
}  // namespace quillon
