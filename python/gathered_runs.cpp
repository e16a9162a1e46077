// Runs of ids gathered from where other processes put them into one answer per query:
// a partitioned index's client receives each task's ids (int32) window after window in
// the task's order and hands its caller every window's ids in input order. Done here in
// one pass with the interpreter lock released, where NumPy took a gather and a
// conversion over every id and then a slice object and a view per window.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "python/errors.h"
#include "python/result_arrays.h"

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

using Ids = py::array_t<std::int32_t, py::array::c_style>;
using Offsets = py::array_t<std::int64_t, py::array::c_style>;

// Checks that run q, ids[starts[q] .. starts[q] + counts[q]), lies within ids for every
// q; returns the total length of the runs.
std::size_t checked_runs(const Ids& ids, const Offsets& starts, const Offsets& counts) {
    if (ids.ndim() != 1 || starts.ndim() != 1 || counts.ndim() != 1 || starts.size() != counts.size())
        argument_error("runs need 1-d ids and as many starts as counts");
    const std::int64_t n = ids.size();
    const std::int64_t* s = starts.data();
    const std::int64_t* c = counts.data();
    std::size_t total = 0;
    for (py::ssize_t q = 0; q < starts.size(); q++) {
        if (c[q] < 0 || s[q] < 0 || s[q] > n || c[q] > n - s[q])
            argument_error("run " + std::to_string(q) + " (" + std::to_string(s[q]) + ", " + std::to_string(c[q]) +
                           ") lies outside the " + std::to_string(n) + " ids");
        total += static_cast<std::size_t>(c[q]);
    }
    return total;
}

py::list runs_as_arrays(const Ids& ids, const Offsets& starts, const Offsets& counts) {
    checked_runs(ids, starts, counts);
    BlockRuns found;
    {
        py::gil_scoped_release unlocked;
        const std::int32_t* values = ids.data();
        const std::int64_t* s = starts.data();
        const std::int64_t* c = counts.data();
        for (py::ssize_t q = 0; q < starts.size(); q++)
            found.add(values + s[q], static_cast<std::size_t>(c[q]));
    }
    return found.arrays();
}

py::object runs_as_pairs(const Ids& ids, const Offsets& starts, const Offsets& counts) {
    const std::size_t m = checked_runs(ids, starts, counts);
    py::array_t<std::int64_t> out({py::ssize_t(2), static_cast<py::ssize_t>(m)});
    std::int64_t* rows = out.mutable_data();
    std::int64_t* values = rows + m;
    {
        py::gil_scoped_release unlocked;
        const std::int32_t* from = ids.data();
        const std::int64_t* s = starts.data();
        const std::int64_t* c = counts.data();
        std::size_t at = 0;
        for (py::ssize_t q = 0; q < starts.size(); q++) {
            for (std::int64_t i = 0; i < c[q]; i++, at++) {
                rows[at] = q;
                values[at] = from[s[q] + i];
            }
        }
    }
    return std::move(out);
}

}  // namespace

void bind_gathered_runs(py::module_& m) {
    m.def("_runs_as_arrays", &runs_as_arrays, py::arg("ids"), py::arg("starts"), py::arg("counts"),
          R"doc(Run q of ids (1-d int32), ids[starts[q] : starts[q] + counts[q]], as the q-th of a
list of 1-d int64 arrays; a run outside ids raises ArgumentError.)doc");
    m.def("_runs_as_pairs", &runs_as_pairs, py::arg("ids"), py::arg("starts"), py::arg("counts"),
          R"doc(The runs of _runs_as_arrays as one (2, m) int64 array of (q, id) pairs, run after
run.)doc");
}

}  // namespace python
}  // namespace quillon
