// Query results into NumPy arrays with as little work as possible under the
// interpreter lock.
//
// Threads sharing one tree run their searches with the lock released, but every Python
// object is made with it held, one thread at a time: whatever a call does under the
// lock is the part that does not scale with threads. So the searches fill plain C++
// buffers, converted to the arrays' element types, while the lock is released; taking
// it back, a large buffer becomes an array without a copy (a capsule that owns the
// memory is the array's base) and a small one is copied, which costs less than the
// capsule. The arrays are ordinary, writable NumPy arrays of the requested type.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace quillon {
namespace python {

// Up to this many bytes a result is copied into a new array rather than adopted.
constexpr std::size_t kCopyBytes = 4096;

// A capsule that owns a heap object of type T and deletes it when the last array
// that refers to it goes.
template <typename T>
pybind11::capsule owner_of(std::unique_ptr<T> object) {
    pybind11::capsule owner(object.get(), [](void* p) { delete static_cast<T*>(p); });
    object.release();
    return owner;
}

// values as a 1-d array, or as rows x cols when rows > 0 (rows * cols of them).
template <typename T>
pybind11::array_t<T> array_of(std::vector<T>&& values, std::size_t rows = 0, std::size_t cols = 0) {
    std::vector<pybind11::ssize_t> shape;
    if (rows > 0 || cols > 0) shape = {static_cast<pybind11::ssize_t>(rows), static_cast<pybind11::ssize_t>(cols)};
    else shape = {static_cast<pybind11::ssize_t>(values.size())};
    if (values.size() * sizeof(T) <= kCopyBytes) {
        pybind11::array_t<T> a(shape);
        if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), sizeof(T) * values.size());
        return a;
    }
    std::unique_ptr<std::vector<T>> kept(new std::vector<T>(std::move(values)));
    const T* data = kept->data();
    return pybind11::array_t<T>(shape, data, owner_of(std::move(kept)));
}

// The identifiers found by many queries, one run of them per query, gathered as int64
// while the lock is released (add needs no lock) and handed to Python as one array per
// run (arrays needs it). The runs are packed into a few large blocks, so gathering
// allocates once per block, not once per query, and nothing is copied twice.
class IdRuns {
public:
    // Appends one query's identifiers as the next run.
    void add(const int* ids, std::size_t n);
    std::size_t runs() const { return runs_.size(); }

    // A list of one 1-d int64 array per run, in the order added. Each is a view into
    // the block that holds its run, and keeps that block alive. Only once.
    pybind11::list arrays();

private:
    struct Run {
        std::size_t block;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<std::unique_ptr<std::int64_t[]>> blocks_;
    std::size_t used_ = 0;      // values in the last block
    std::size_t capacity_ = 0;  // its size
    std::vector<Run> runs_;
};

}  // namespace python
}  // namespace quillon
