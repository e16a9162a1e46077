// Query results into NumPy arrays with as little work as possible under the
// interpreter lock.
//
// Threads sharing one tree run their searches with the lock released, but every Python
// object is made with it held, one thread at a time: whatever a call does under the
// lock is the part that does not scale with threads. So the searches gather their ids
// into buffers of the thread's, reused from call to call, and convert them to int64 with
// the lock released; under the lock only the array objects are made (NumPy's own calls,
// one per array), as views of that memory or, for one large result, filled after the
// lock is let go again.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quillon {
namespace python {

// A 1-d int64 array of n values, uninitialized; data is set to its values.
pybind11::object new_int64_array(std::size_t n, std::int64_t*& data);

// values as a 1-d array, or as rows x cols when rows > 0 (rows * cols of them).
template <typename T>
pybind11::array_t<T> array_of(const std::vector<T>& values, std::size_t rows = 0, std::size_t cols = 0) {
    std::vector<pybind11::ssize_t> shape;
    if (rows > 0) shape = {static_cast<pybind11::ssize_t>(rows), static_cast<pybind11::ssize_t>(cols)};
    else shape = {static_cast<pybind11::ssize_t>(values.size())};
    pybind11::array_t<T> a(shape);
    if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), sizeof(T) * values.size());
    return a;
}

// A thread's buffer of ids, lent to one call at a time and kept for the thread's next
// call, so that gathering a batch's ids touches warm memory and allocates nothing once
// the thread has seen its largest batch. A call made meanwhile on the same thread (by a
// finalizer that runs while arrays are made) finds no buffer and uses one of its own.
// A buffer grown beyond kKeptIds is let go after its call rather than kept.
class LentIds {
public:
    LentIds();
    ~LentIds();
    LentIds(const LentIds&) = delete;
    LentIds& operator=(const LentIds&) = delete;
    std::vector<int> ids;

private:
    static constexpr std::size_t kKeptIds = std::size_t(1) << 22;  // 16 MiB
};

// The ids of n window queries, one run each, as the searches appended them to ids:
// run q is ids[ends[q - 1] .. ends[q]) (from 0 for q = 0).
struct FlatRuns {
    LentIds lent;
    std::vector<std::size_t> ends;
    std::vector<std::int64_t> io;

    // With the lock: shapely's (2, m) form, each id after its run's number; the values
    // are filled in with the lock released.
    pybind11::object pairs() const;
};

// The ids of many window queries, one run per query, converted to int64 as each query
// ends (no lock needed) into blocks that are used again once NumPy lets them go: a
// batch's results are written into warm memory rather than pages fresh from the system,
// whose first touch cost more than the conversion. Runs longer than a block get an
// allocation of their own.
class BlockRuns {
public:
    BlockRuns() = default;
    BlockRuns(const BlockRuns&) = delete;
    BlockRuns& operator=(const BlockRuns&) = delete;
    ~BlockRuns();

    // Appends one query's ids as the next run.
    void add(const int* ids, std::size_t n);

    // Runs placed rather than appended: resize(places) makes that many empty runs, and
    // add_at(place, ...) gives one of them its ids; a place never given any stays empty.
    void resize(std::size_t places);
    void add_at(std::size_t place, const int* ids, std::size_t n);

    // With the lock, once: a list of one 1-d int64 array per run, in the order added
    // (or of the places), each a view into the block that holds its run and keeping
    // that block alive.
    pybind11::list arrays();

private:
    struct Block {
        std::int64_t* data;
        bool pooled;
    };
    struct Run {
        std::size_t block;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Block> blocks_;
    std::size_t used_ = 0;      // values in the last block
    std::size_t capacity_ = 0;  // its size
    std::vector<Run> runs_;
};

// One query's ids as an int64 array: small ones copied under the lock (cheaper than
// letting it go and taking it back), large ones converted with it released.
pybind11::object id_array(const std::vector<int>& ids);

}  // namespace python
}  // namespace quillon
