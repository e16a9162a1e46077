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

// Run q is parts[part_of[q]][starts[q] .. starts[q] + counts[q]): checks that every run
// lies within its array; returns their total length.
std::size_t checked_runs(const std::vector<Ids>& parts, const Offsets& part_of, const Offsets& starts,
                         const Offsets& counts) {
    if (part_of.ndim() != 1 || starts.ndim() != 1 || counts.ndim() != 1 || starts.size() != counts.size() ||
        part_of.size() != counts.size())
        argument_error("runs need as many arrays' numbers and starts as counts");
    const std::int64_t* a = part_of.data();
    const std::int64_t* s = starts.data();
    const std::int64_t* c = counts.data();
    std::size_t total = 0;
    for (py::ssize_t q = 0; q < starts.size(); q++) {
        if (a[q] < 0 || a[q] >= static_cast<std::int64_t>(parts.size()))
            argument_error("run " + std::to_string(q) + " names array " + std::to_string(a[q]) + " of " +
                           std::to_string(parts.size()));
        const std::int64_t n = parts[static_cast<std::size_t>(a[q])].size();
        if (c[q] < 0 || s[q] < 0 || s[q] > n || c[q] > n - s[q])
            argument_error("run " + std::to_string(q) + " (" + std::to_string(s[q]) + ", " + std::to_string(c[q]) +
                           ") lies outside the " + std::to_string(n) + " ids of its array");
        total += static_cast<std::size_t>(c[q]);
    }
    return total;
}

py::list runs_as_arrays(const py::list& parts, const Offsets& part_of, const Offsets& starts, const Offsets& counts) {
    const std::vector<Ids> arrays = id_arrays(parts);
    checked_runs(arrays, part_of, starts, counts);
    BlockRuns found;
    {
        py::gil_scoped_release unlocked;
        for (py::ssize_t q = 0; q < starts.size(); q++)
            found.add(arrays[static_cast<std::size_t>(part_of.data()[q])].data() + starts.data()[q],
                      static_cast<std::size_t>(counts.data()[q]));
    }
    return found.arrays();
}

py::object runs_as_pairs(const py::list& parts, const Offsets& part_of, const Offsets& starts, const Offsets& counts) {
    const std::vector<Ids> arrays = id_arrays(parts);
    const std::size_t m = checked_runs(arrays, part_of, starts, counts);
    py::array_t<std::int64_t> out({py::ssize_t(2), static_cast<py::ssize_t>(m)});
    std::int64_t* rows = out.mutable_data();
    std::int64_t* values = rows + m;
    {
        py::gil_scoped_release unlocked;
        std::size_t at = 0;
        for (py::ssize_t q = 0; q < starts.size(); q++) {
            const std::int32_t* from = arrays[static_cast<std::size_t>(part_of.data()[q])].data() + starts.data()[q];
            for (std::int64_t i = 0; i < counts.data()[q]; i++, at++) {
                rows[at] = q;
                values[at] = from[i];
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
    m.def("_runs_as_arrays", &runs_as_arrays, py::arg("parts"), py::arg("part_of"), py::arg("starts"),
          py::arg("counts"),
          R"doc(Run q, parts[part_of[q]][starts[q] : starts[q] + counts[q]] (parts: 1-d int32
arrays), as the q-th of a list of 1-d int64 arrays; a run outside its array raises
ArgumentError.)doc");
    m.def("_runs_as_pairs", &runs_as_pairs, py::arg("parts"), py::arg("part_of"), py::arg("starts"),
          py::arg("counts"),
          R"doc(The runs of _runs_as_arrays as one (2, m) int64 array of (q, id) pairs, run after
run.)doc");
    m.def("_merge_window_answers", &merge_window_answers, py::arg("m"), py::arg("rows"), py::arg("ids"),
          py::arg("counts"),
          R"doc(m windows' answers from several partitions, partition j asked the windows rows[j]
(ascending) and answering Tree._query_runs' ids[j] and counts[j], as (ids, counts): each
window's ids ascending, window after window (int32), and how many each has (int32).)doc");
}

}  // namespace python
}  // namespace quillon
