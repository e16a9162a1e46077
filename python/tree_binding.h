// TreeBinding: the Python class quillon.Tree, one stored tree opened through the
// Index facade.
//
// Owns its Index. Every call runs with the interpreter lock released and the tree's
// own mutex held, in that order (the mutex is never waited for while holding the
// interpreter lock, so two threads on one tree wait for each other instead of
// deadlocking); Python objects are only touched with the lock held, before and after.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <utility>

#include "quillon/index.h"

namespace quillon {
namespace python {

class TreeBinding {
public:
    explicit TreeBinding(std::unique_ptr<Index> index) : index_(std::move(index)), dimension_(index_->dimension()) {}
    // Closing may fail (a write the disk refuses); a destructor can only report it.
    ~TreeBinding();
    TreeBinding(const TreeBinding&) = delete;
    TreeBinding& operator=(const TreeBinding&) = delete;

    // f(Index&) without the interpreter lock, with the tree's mutex.
    template <typename F>
    auto run(F&& f) {
        pybind11::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*index_);
    }

    // f(Index& mine, Index& theirs) the same way, with both trees' mutexes (taken
    // together, so two joins in opposite directions cannot deadlock).
    template <typename F>
    auto run_with(TreeBinding& other, F&& f) {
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
    std::mutex mutex_;
    std::unique_ptr<Index> index_;
    int dimension_;
};

void bind_tree(pybind11::module_& m);

}  // namespace python
}  // namespace quillon
