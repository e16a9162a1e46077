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
// A read-only tree serves several threads at once. The thread that opened it uses the
// index itself, under the mutex; every other thread gets a reader of its own, opened
// on the same file at its first call: its own search state and cache (so its own I/O
// meter: io, reset_io and cache_blocks are per thread there), and no lock shared with
// the other threads. Closing waits for the readers' calls under way, then closes them.
//
// A tree opened for writing belongs to the process that opened it: its lock, cache and
// journal are that process's. A child made by fork() gets a copy of the object, which
// refuses every call (before it takes the mutex, which a parent's thread may have held
// at the fork) and is let go without closing, so the child writes nothing into a file
// its parent is changing. A read-only tree may be used in a child.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
          shared_reads_(index_->readonly() && scratch_dir_.empty()),
          home_(std::this_thread::get_id()),
          serial_(next_serial()),
          readonly_(index_->readonly()) {}
    // Closing may fail (a write the disk refuses); a destructor can only report it.
    ~TreeBinding();
    TreeBinding(const TreeBinding&) = delete;
    TreeBinding& operator=(const TreeBinding&) = delete;

    // f(Index&) without the interpreter lock: with the tree's mutex, or on a read-only
    // tree called from another thread than the one that opened it, on that thread's reader.
    // A file that fails under it is raised as FileError naming the tree's file.
    template <typename F>
    auto run(F&& f) {
        refuse_in_child();
        try {
            pybind11::gil_scoped_release unlocked;
            if (shared_reads_ && std::this_thread::get_id() != home_) {
                Reader& reader = thread_reader();
                // Marked busy before closing is looked at, so close() sees the call or the
                // call sees the close (both sequentially consistent).
                reader.busy.store(true);
                struct Done {
                    std::atomic<bool>& busy;
                    ~Done() { busy.store(false); }
                } done{reader.busy};
                if (!closed_.load()) return f(*reader.index);
            }
            return locked(f);
        } catch (const Error& e) {
            name_file_failure(e);
            throw;
        }
    }
    // f(Index&) on the index itself, without the interpreter lock, with the tree's mutex,
    // from any thread.
    template <typename F>
    auto run_locked(F&& f) {
        try {
            pybind11::gil_scoped_release unlocked;
            return locked(f);
        } catch (const Error& e) {
            name_file_failure(e);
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
    struct alignas(64) Reader {
        std::unique_ptr<Index> index;
        std::atomic<bool> busy{false};
    };
    template <typename F>
    auto locked(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*index_);
    }
    // Raises a file's failure as FileError naming the tree's file; returns on any other.
    void name_file_failure(const Error& e) const {
        if (e.kind() == ErrorKind::io_failure) raise_for_file(e, options_.absolute_path);
    }
    // A writer in a process other than its opener's: refused, with what to do instead.
    bool copied_by_fork() const { return !readonly_ && ::getpid() != owner_; }
    void refuse_in_child() const;
    void remove_scratch();
    // This thread's reader, opened at its first call.
    Reader& thread_reader();
    void close_readers();
    static std::uint64_t next_serial();

    std::mutex mutex_;
    std::unique_ptr<Index> index_;
    OpenOptions options_;
    BoxOrder order_;
    std::string scratch_dir_;
    const bool shared_reads_;
    const std::thread::id home_;
    const std::uint64_t serial_;  // names this tree in the threads' reader tables, never reused
    std::atomic<bool> closed_{false};
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<Reader>> readers_;
    bool readonly_;
    pid_t owner_ = ::getpid();
};

void bind_tree(pybind11::module_& m);

}  // namespace python
}  // namespace quillon
