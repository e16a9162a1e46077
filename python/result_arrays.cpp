#include "python/result_arrays.h"

#include <algorithm>

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

// Values per block: 512 KiB, so a batch of small results takes one or a few blocks; a
// run longer than that gets a block of its own length.
constexpr std::size_t kBlockValues = std::size_t(1) << 16;

// A 1-d int64 array of n values at data whose memory base owns. NumPy's own calls
// rather than pybind11's array constructor, which allocates shape and stride vectors
// and copies flags for each array: this is made once per query, under the lock.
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

// An empty 1-d int64 array.
py::object int64_empty() {
    auto& api = py::detail::npy_api::get();
    PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_INT64_);
    if (descr == nullptr) throw py::error_already_set();
    Py_intptr_t dims[1] = {0};
    PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (a == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

}  // namespace

void IdRuns::add(const int* ids, std::size_t n) {
    if (n > capacity_ - used_) {
        const std::size_t size = std::max(kBlockValues, n);
        blocks_.emplace_back(new std::int64_t[size]);
        used_ = 0;
        capacity_ = size;
    }
    std::int64_t* out = n == 0 ? nullptr : blocks_.back().get() + used_;
    for (std::size_t i = 0; i < n; i++) out[i] = ids[i];
    runs_.push_back(Run{blocks_.empty() ? 0 : blocks_.size() - 1, used_, n});
    used_ += n;
}

py::list IdRuns::arrays() {
    // From here on the capsules own the blocks.
    std::vector<std::int64_t*> data(blocks_.size());
    std::vector<py::object> owners(blocks_.size());
    for (std::size_t b = 0; b < blocks_.size(); b++) {
        data[b] = blocks_[b].get();
        owners[b] = py::capsule(data[b], [](void* p) { delete[] static_cast<std::int64_t*>(p); });
        (void)blocks_[b].release();
    }
    blocks_.clear();
    used_ = capacity_ = 0;
    py::list out(runs_.size());
    for (std::size_t r = 0; r < runs_.size(); r++) {
        const Run& run = runs_[r];
        py::object a = run.length == 0 ? int64_empty()
                                       : int64_view(data[run.block] + run.offset, run.length, owners[run.block]);
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(r), a.release().ptr());
    }
    runs_.clear();
    return out;
}

}  // namespace python
}  // namespace quillon
