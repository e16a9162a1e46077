// Runs of ids gathered from where other processes put them into one answer per query:
// a partitioned index's client receives each task's ids (int32) window after window in
// the task's order and hands its caller every window's ids in input order. Done here in
// one pass with the interpreter lock released, where NumPy took a gather and a
// conversion over every id and then a slice object and a view per window.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

using Pairs = py::array_t<std::int64_t, py::array::c_style>;

// One window task's answers merged on its worker: partition j was asked the windows
// rows[j] (numbers below m) and answered pairs[j], Tree.query's (2, k) array of (row in
// rows[j], id) by row, then ascending id. Returns (ids, counts): every window's ids
// ascending, window after window (int32), and how many each window has (int32). One
// pass over the answers into one array, where NumPy's sort of (window, id) keys made
// a dozen arrays of the answers' size: in a worker, which hands memory back to the
// system at once, each was pages fresh from it.
py::tuple merge_window_answers(std::int64_t m, const py::list& rows, const py::list& pairs) {
    if (m < 0 || static_cast<std::size_t>(rows.size()) != static_cast<std::size_t>(pairs.size()))
        argument_error("merging needs a window count and as many row arrays as answers");
    std::vector<Offsets> asked;
    std::vector<Pairs> answers;
    for (std::size_t j = 0; j < rows.size(); j++) {
        asked.push_back(rows[j].cast<Offsets>());
        answers.push_back(pairs[j].cast<Pairs>());
        const Offsets& r = asked.back();
        const Pairs& a = answers.back();
        if (r.ndim() != 1 || a.ndim() != 2 || a.shape(0) != 2)
            argument_error("answer " + std::to_string(j) + " is not 1-d rows and a (2, k) array of pairs");
        for (py::ssize_t i = 0; i < r.size(); i++)
            if (r.data()[i] < 0 || r.data()[i] >= m)
                argument_error("answer " + std::to_string(j) + " asks window " + std::to_string(r.data()[i]) +
                               " of " + std::to_string(m));
        const std::int64_t* row = a.data();
        const std::int64_t* id = a.data() + a.shape(1);
        for (py::ssize_t i = 0; i < a.shape(1); i++) {
            if (row[i] < 0 || row[i] >= r.size() || (i > 0 && row[i] < row[i - 1]))
                argument_error("answer " + std::to_string(j) + " has a row out of order or beyond its " +
                               std::to_string(r.size()) + " windows");
            if (id[i] < INT32_MIN || id[i] > INT32_MAX)
                argument_error("answer " + std::to_string(j) + " holds an id beyond 32 bits");
        }
    }
    std::vector<std::int64_t> starts(static_cast<std::size_t>(m) + 1, 0);
    std::vector<std::int32_t> sources(static_cast<std::size_t>(m), 0);
    std::size_t total = 0;
    for (std::size_t j = 0; j < answers.size(); j++) {
        const std::int64_t* window = asked[j].data();
        const std::int64_t* row = answers[j].data();
        const py::ssize_t k = answers[j].shape(1);
        for (py::ssize_t i = 0; i < k; i++) starts[window[row[i]] + 1]++;
        total += static_cast<std::size_t>(k);
        for (py::ssize_t i = 0; i < asked[j].size(); i++) sources[window[i]]++;
    }
    py::array_t<std::int32_t> ids(static_cast<py::ssize_t>(total));
    py::array_t<std::int32_t> counts(static_cast<py::ssize_t>(m));
    std::int32_t* out = ids.mutable_data();
    std::int32_t* count = counts.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (std::int64_t w = 0; w < m; w++) {
            count[w] = static_cast<std::int32_t>(starts[w + 1]);
            starts[w + 1] += starts[w];
        }
        std::vector<std::int64_t> fill(starts.begin(), starts.end() - 1);
        for (std::size_t j = 0; j < answers.size(); j++) {
            const std::int64_t* window = asked[j].data();
            const std::int64_t* row = answers[j].data();
            const std::int64_t* id = row + answers[j].shape(1);
            for (py::ssize_t i = 0; i < answers[j].shape(1); i++)
                out[fill[window[row[i]]]++] = static_cast<std::int32_t>(id[i]);
        }
        // A window asked of several partitions holds their ascending runs one after
        // another: put them in order (every object lives in one partition, so no id twice).
        for (std::int64_t w = 0; w < m; w++)
            if (sources[w] > 1) std::sort(out + starts[w], out + starts[w + 1]);
    }
    return py::make_tuple(ids, counts);
}

}  // namespace

void bind_gathered_runs(py::module_& m) {
    m.def("_merge_window_answers", &merge_window_answers, py::arg("m"), py::arg("rows"), py::arg("pairs"),
          R"doc(m windows' answers from several partitions, partition j asked the windows rows[j]
and answering Tree.query's pairs[j], as (ids, counts): each window's ids ascending, window
after window (int32), and how many each has (int32).)doc");
    m.def("_runs_as_arrays", &runs_as_arrays, py::arg("ids"), py::arg("starts"), py::arg("counts"),
          R"doc(Run q of ids (1-d int32), ids[starts[q] : starts[q] + counts[q]], as the q-th of a
list of 1-d int64 arrays; a run outside ids raises ArgumentError.)doc");
    m.def("_runs_as_pairs", &runs_as_pairs, py::arg("ids"), py::arg("starts"), py::arg("counts"),
          R"doc(The runs of _runs_as_arrays as one (2, m) int64 array of (q, id) pairs, run after
run.)doc");
}

}  // namespace python
}  // namespace quillon
