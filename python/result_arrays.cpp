#include "python/result_arrays.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

// Below this many ids, converting them under the lock costs less than letting it go.
constexpr std::size_t kUnlockedFrom = 4096;

std::vector<int>& spare_ids() {
    thread_local std::vector<int> spare;
    return spare;
}

void widen(const int* ids, std::size_t n, std::int64_t* out) {
    for (std::size_t i = 0; i < n; i++) out[i] = ids[i];
}

// Values per block: 1 MiB.
constexpr std::size_t kBlockValues = std::size_t(1) << 17;
// Blocks kept for use again: 32 MiB at most stays with the process.
constexpr std::size_t kKeptBlocks = 32;

// The blocks NumPy has let go, for the next batch. A block is taken and given back once
// per 128 Ki ids, so one mutex for every thread costs nothing measurable.
class BlockPool {
public:
    std::int64_t* take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) {
                std::int64_t* b = free_.back();
                free_.pop_back();
                return b;
            }
        }
        return new std::int64_t[kBlockValues];
    }
    void give(std::int64_t* block) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_.size() < kKeptBlocks) {
                free_.push_back(block);
                return;
            }
        }
        delete[] block;
    }

    void reset_lock() { new (&mutex_) std::mutex; }

private:
    std::mutex mutex_;
    std::vector<std::int64_t*> free_;
};

// Never destroyed: an array may outlive the module's static objects at exit. In a child
// made by fork() only the forking thread lives on, so a lock another thread held at the
// fork is made anew.
BlockPool& block_pool() {
    static BlockPool* pool = [] {
        BlockPool* made = new BlockPool;
        ::pthread_atfork(nullptr, nullptr, [] { block_pool().reset_lock(); });
        return made;
    }();
    return *pool;
}

void give_back_block(void* block) { block_pool().give(static_cast<std::int64_t*>(block)); }
void delete_values(void* values) { delete[] static_cast<std::int64_t*>(values); }

// A 1-d int64 array of n values at data whose memory base owns.
py::object int64_view(std::int64_t* data, std::size_t n, const py::object& base) {
    auto& api = py::detail::npy_api::get();
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_INT64_);
    if (descr == nullptr) throw py::error_already_set();
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n)};
    // The descriptor's reference is taken over, also when this fails.
    PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, data,
                                            py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr);
    if (a == nullptr) throw py::error_already_set();
    py::object view = py::reinterpret_steal<py::object>(a);
    // The base's reference is taken over, also when this fails.
    if (api.PyArray_SetBaseObject_(a, base.inc_ref().ptr()) < 0) throw py::error_already_set();
    return view;
}

}  // namespace

LentIds::LentIds() {
    std::swap(ids, spare_ids());
    ids.clear();
}

LentIds::~LentIds() {
    // What a call made meanwhile left as the spare goes; this one is kept unless too big.
    if (ids.capacity() <= kKeptIds) std::swap(ids, spare_ids());
}

// NumPy's own calls rather than pybind11's array constructor, which allocates shape and
// stride vectors for each array: this is made once per query, under the lock.
py::object new_int64_array(std::size_t n, std::int64_t*& data) {
    auto& api = py::detail::npy_api::get();
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_INT64_);
    if (descr == nullptr) throw py::error_already_set();
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n)};
    // The descriptor's reference is taken over, also when this fails.
    PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (a == nullptr) throw py::error_already_set();
    data = static_cast<std::int64_t*>(static_cast<void*>(py::detail::array_proxy(a)->data));
    return py::reinterpret_steal<py::object>(a);
}

BlockRuns::~BlockRuns() {
    for (const Block& b : blocks_) {
        if (b.data == nullptr) continue;  // a capsule's already
        if (b.pooled) block_pool().give(b.data);
        else delete[] b.data;
    }
}

void BlockRuns::add(const int* ids, std::size_t n) {
    runs_.emplace_back();
    add_at(runs_.size() - 1, ids, n);
}

void BlockRuns::resize(std::size_t places) { runs_.assign(places, Run{0, 0, 0}); }

void BlockRuns::add_at(std::size_t place, const int* ids, std::size_t n) {
    if (n > capacity_ - used_) {
        const bool pooled = n <= kBlockValues;
        blocks_.reserve(blocks_.size() + 1);  // so that the block below is never lost
        blocks_.push_back(Block{pooled ? block_pool().take() : new std::int64_t[n], pooled});
        used_ = 0;
        capacity_ = pooled ? kBlockValues : n;
    }
    const std::size_t block = blocks_.empty() ? 0 : blocks_.size() - 1;
    if (n > 0) widen(ids, n, blocks_[block].data + used_);
    runs_[place] = Run{block, used_, n};
    used_ += n;
}

py::list BlockRuns::arrays() {
    // From here on each block belongs to a capsule, which gives it back when the last
    // array that views it goes.
    std::vector<py::object> owners(blocks_.size());
    std::vector<std::int64_t*> data(blocks_.size());
    for (std::size_t b = 0; b < blocks_.size(); b++) {
        data[b] = blocks_[b].data;
        owners[b] = py::capsule(data[b], blocks_[b].pooled ? give_back_block : delete_values);
        blocks_[b].data = nullptr;
    }
    blocks_.clear();
    used_ = capacity_ = 0;
    py::list out(runs_.size());
    for (std::size_t r = 0; r < runs_.size(); r++) {
        const Run& run = runs_[r];
        std::int64_t* unused = nullptr;
        py::object a = run.length == 0 ? new_int64_array(0, unused)
                                       : int64_view(data[run.block] + run.offset, run.length, owners[run.block]);
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(r), a.release().ptr());
    }
    runs_.clear();
    return out;
}

py::object FlatRuns::pairs() const {
    const std::size_t m = lent.ids.size();
    py::array_t<std::int64_t> out({py::ssize_t(2), static_cast<py::ssize_t>(m)});
    std::int64_t* rows = out.mutable_data();
    auto fill = [&] {
        std::size_t start = 0;
        for (std::size_t q = 0; q < ends.size(); q++) {
            for (std::size_t i = start; i < ends[q]; i++) rows[i] = static_cast<std::int64_t>(q);
            start = ends[q];
        }
        widen(lent.ids.data(), m, rows + m);
    };
    if (m < kUnlockedFrom) {
        fill();
    } else {
        py::gil_scoped_release unlocked;
        fill();
    }
    return std::move(out);
}

py::object id_array(const std::vector<int>& ids) {
    std::int64_t* data = nullptr;
    py::object out = new_int64_array(ids.size(), data);
    if (ids.size() < kUnlockedFrom) {
        widen(ids.data(), ids.size(), data);
    } else {
        py::gil_scoped_release unlocked;
        widen(ids.data(), ids.size(), data);
    }
    return out;
}

}  // namespace python
}  // namespace quillon
