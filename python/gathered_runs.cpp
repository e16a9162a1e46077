// A partitioned index's window answers, put together where its tasks left them: on a
// worker, the runs of ids that several partitions gave the same windows merged into one
// answer per window; on the client, every task's answers placed in input order. One
// pass each with the interpreter lock released, where NumPy made an array the size of
// the answers at every step: in a worker, which hands freed memory back to the system
// at once, each of them was pages fresh from it.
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

// Contiguous and aligned: an array made on a frame that came over the network may start
// at any byte, and is then copied once rather than read through misaligned pointers.
constexpr int kPlain = py::array::c_style | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using Ids = py::array_t<std::int32_t, kPlain>;
using Counts = py::array_t<std::int32_t, kPlain>;
using Offsets = py::array_t<std::int64_t, kPlain>;

std::vector<Ids> id_arrays(const py::list& parts) {
    std::vector<Ids> out;
    out.reserve(parts.size());
    for (py::handle p : parts) {
        out.push_back(p.cast<Ids>());
        if (out.back().ndim() != 1) argument_error("runs need 1-d arrays of ids");
    }
    return out;
}

// What the tasks of a batch of n windows answered: task t was asked the windows rows[t]
// (their places in the batch) and gave counts[t][i] ids for its i-th, one run after
// another in ids[t].
struct TaskRuns {
    std::vector<Offsets> rows;
    std::vector<Ids> ids;
    std::vector<Counts> counts;
};

// Checks that every task counts its ids, and that every window of the n is answered by
// exactly one task.
TaskRuns checked_task_runs(std::int64_t n, const py::list& rows, const py::list& ids, const py::list& counts) {
    if (n < 0 || rows.size() != ids.size() || rows.size() != counts.size())
        argument_error("runs need a window count and as many row arrays as answers");
    TaskRuns t;
    t.ids = id_arrays(ids);
    std::vector<char> answered(static_cast<std::size_t>(n), 0);
    for (std::size_t j = 0; j < rows.size(); j++) {
        t.rows.push_back(rows[j].cast<Offsets>());
        t.counts.push_back(counts[j].cast<Counts>());
        const Offsets& r = t.rows.back();
        const Counts& c = t.counts.back();
        if (r.ndim() != 1 || c.ndim() != 1 || c.size() != r.size())
            argument_error("answer " + std::to_string(j) + " does not count ids for each of its windows");
        std::int64_t total = 0;
        for (py::ssize_t i = 0; i < r.size(); i++) {
            const std::int64_t w = r.data()[i];
            if (w < 0 || w >= n || answered[static_cast<std::size_t>(w)])
                argument_error("answer " + std::to_string(j) + " answers window " + std::to_string(w) + " of " +
                               std::to_string(n) + (w >= 0 && w < n ? " again" : ""));
            answered[static_cast<std::size_t>(w)] = 1;
            if (c.data()[i] < 0) argument_error("answer " + std::to_string(j) + " counts fewer than no ids");
            total += c.data()[i];
        }
        if (total != t.ids[j].size())
            argument_error("answer " + std::to_string(j) + " counts " + std::to_string(total) + " ids and holds " +
                           std::to_string(t.ids[j].size()));
    }
    const auto missing = std::find(answered.begin(), answered.end(), 0);
    if (missing != answered.end())
        argument_error("window " + std::to_string(missing - answered.begin()) + " of " + std::to_string(n) +
                       " has no answer");
    return t;
}

// Each task's runs are read in the order they came, one after another, and only their
// places are scattered: reading each window's run in input order instead was a cache
// miss a window.
py::list task_runs_as_arrays(std::int64_t n, const py::list& rows, const py::list& ids, const py::list& counts) {
    const TaskRuns t = checked_task_runs(n, rows, ids, counts);
    BlockRuns found;
    {
        py::gil_scoped_release unlocked;
        found.resize(static_cast<std::size_t>(n));
        for (std::size_t j = 0; j < t.rows.size(); j++) {
            const std::int32_t* from = t.ids[j].data();
            for (py::ssize_t i = 0; i < t.rows[j].size(); i++) {
                const std::int32_t c = t.counts[j].data()[i];
                found.add_at(static_cast<std::size_t>(t.rows[j].data()[i]), from, static_cast<std::size_t>(c));
                from += c;
            }
        }
    }
    return found.arrays();
}

py::object task_runs_as_pairs(std::int64_t n, const py::list& rows, const py::list& ids, const py::list& counts) {
    const TaskRuns t = checked_task_runs(n, rows, ids, counts);
    std::size_t m = 0;
    for (const Ids& a : t.ids) m += static_cast<std::size_t>(a.size());
    py::array_t<std::int64_t> out({py::ssize_t(2), static_cast<py::ssize_t>(m)});
    std::int64_t* row_of = out.mutable_data();
    std::int64_t* values = row_of + m;
    {
        py::gil_scoped_release unlocked;
        // Where each window's pairs start: its place in the batch decides.
        std::vector<std::int64_t> start(static_cast<std::size_t>(n) + 1, 0);
        for (std::size_t j = 0; j < t.rows.size(); j++)
            for (py::ssize_t i = 0; i < t.rows[j].size(); i++)
                start[static_cast<std::size_t>(t.rows[j].data()[i]) + 1] = t.counts[j].data()[i];
        for (std::size_t w = 0; w < static_cast<std::size_t>(n); w++) start[w + 1] += start[w];
        for (std::size_t j = 0; j < t.rows.size(); j++) {
            const std::int32_t* from = t.ids[j].data();
            for (py::ssize_t i = 0; i < t.rows[j].size(); i++) {
                const std::int64_t w = t.rows[j].data()[i];
                const std::int32_t c = t.counts[j].data()[i];
                std::int64_t at = start[static_cast<std::size_t>(w)];
                for (std::int32_t k = 0; k < c; k++, at++) {
                    row_of[at] = w;
                    values[at] = from[k];
                }
                from += c;
            }
        }
    }
    return std::move(out);
}

// One window task's answers merged on its worker: partition j was asked the windows
// rows[j] (numbers below m, ascending) and answered with Tree._query_runs' ids[j] and
// counts[j]. Returns (ids, counts): every window's ids ascending, window after window
// (int32), and how many each window has (int32).
py::tuple merge_window_answers(std::int64_t m, const py::list& rows, const py::list& ids, const py::list& counts) {
    if (m < 0 || rows.size() != ids.size() || rows.size() != counts.size())
        argument_error("merging needs a window count and as many row arrays as answers");
    std::vector<Offsets> asked;
    std::vector<Counts> sizes;
    const std::vector<Ids> found = id_arrays(ids);
    for (std::size_t j = 0; j < rows.size(); j++) {
        asked.push_back(rows[j].cast<Offsets>());
        sizes.push_back(counts[j].cast<Counts>());
        const Offsets& r = asked.back();
        const Counts& c = sizes.back();
        if (r.ndim() != 1 || c.ndim() != 1 || c.size() != r.size())
            argument_error("answer " + std::to_string(j) + " does not count ids for each of its windows");
        std::int64_t total = 0;
        for (py::ssize_t i = 0; i < r.size(); i++) {
            if (r.data()[i] < 0 || r.data()[i] >= m || (i > 0 && r.data()[i] <= r.data()[i - 1]))
                argument_error("answer " + std::to_string(j) + " asks window " + std::to_string(r.data()[i]) +
                               " of " + std::to_string(m) + " out of order");
            if (c.data()[i] < 0) argument_error("answer " + std::to_string(j) + " counts fewer than no ids");
            total += c.data()[i];
        }
        if (total != found[j].size())
            argument_error("answer " + std::to_string(j) + " counts " + std::to_string(total) + " ids and holds " +
                           std::to_string(found[j].size()));
    }
    std::vector<std::int64_t> starts(static_cast<std::size_t>(m) + 1, 0);
    std::vector<std::int32_t> sources(static_cast<std::size_t>(m), 0);
    std::size_t total = 0;
    for (std::size_t j = 0; j < asked.size(); j++) {
        for (py::ssize_t i = 0; i < asked[j].size(); i++) {
            const std::int64_t w = asked[j].data()[i];
            starts[w + 1] += sizes[j].data()[i];
            if (sizes[j].data()[i] > 0) sources[w]++;
        }
        total += static_cast<std::size_t>(found[j].size());
    }
    py::array_t<std::int32_t> merged(static_cast<py::ssize_t>(total));
    py::array_t<std::int32_t> merged_counts(static_cast<py::ssize_t>(m));
    std::int32_t* out = merged.mutable_data();
    std::int32_t* count = merged_counts.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (std::int64_t w = 0; w < m; w++) {
            count[w] = static_cast<std::int32_t>(starts[w + 1]);
            starts[w + 1] += starts[w];
        }
        std::vector<std::int64_t> fill(starts.begin(), starts.end() - 1);
        for (std::size_t j = 0; j < asked.size(); j++) {
            const std::int32_t* from = found[j].data();
            for (py::ssize_t i = 0; i < asked[j].size(); i++) {
                const std::int64_t w = asked[j].data()[i];
                const std::int32_t c = sizes[j].data()[i];
                std::copy(from, from + c, out + fill[w]);
                fill[w] += c;
                from += c;
            }
        }
        // A window answered by several partitions holds their ascending runs one after
        // another: put them in order (every object lives in one partition: no id twice).
        for (std::int64_t w = 0; w < m; w++)
            if (sources[w] > 1) std::sort(out + starts[w], out + starts[w + 1]);
    }
    return py::make_tuple(merged, merged_counts);
}

}  // namespace

void bind_gathered_runs(py::module_& m) {
    m.def("_task_runs_as_arrays", &task_runs_as_arrays, py::arg("n"), py::arg("rows"), py::arg("ids"),
          py::arg("counts"),
          R"doc(The answers of a batch of n windows as a list of n 1-d int64 arrays, window w's
the run of ids that the task asked it gave: task j asked the windows rows[j] (int64) and
gave counts[j][i] (int32) ids of ids[j] (int32) for its i-th, one run after another. A
window answered twice or not at all, or counts that do not add up, raise ArgumentError.)doc");
    m.def("_task_runs_as_pairs", &task_runs_as_pairs, py::arg("n"), py::arg("rows"), py::arg("ids"),
          py::arg("counts"),
          R"doc(The answers of _task_runs_as_arrays as one (2, m) int64 array of (window, id)
pairs, by window.)doc");
    m.def("_merge_window_answers", &merge_window_answers, py::arg("m"), py::arg("rows"), py::arg("ids"),
          py::arg("counts"),
          R"doc(m windows' answers from several partitions, partition j asked the windows rows[j]
(ascending) and answering Tree._query_runs' ids[j] and counts[j], as (ids, counts): each
window's ids ascending, window after window (int32), and how many each has (int32).)doc");
}

}  // namespace python
}  // namespace quillon
