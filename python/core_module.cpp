// quillon._core, the compiled core of the Python package quillon (python/quillon/):
// the disk-resident R*-tree with the I/O cost of every query.
#include <pybind11/pybind11.h>

#include <cstdio>

#include "common/report_lines.h"
#include "quillon/version.h"
#include "python/errors.h"
#include "python/tree_binding.h"

namespace quillon {
namespace python {
// gathered_runs.cpp: a partitioned index's answers put in input order.
void bind_gathered_runs(pybind11::module_& m);
// batch_order.cpp: a partitioned index's batch of queries in an order of near ones.
void bind_batch_order(pybind11::module_& m);
}  // namespace python
}  // namespace quillon

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled core of the package quillon (import quillon, not quillon._core).";
    m.attr("__version__") = QUILLON_VERSION_STRING;
    // The library's routine lines (a block file's version line at every open, a tree's
    // statistics line at every close) mean nothing in a notebook: off unless asked for.
    quillon::set_report_stream(nullptr);
    m.def(
        "set_verbose", [](bool on) { quillon::set_report_stream(on ? stdout : nullptr); }, pybind11::arg("on"),
        R"doc(Whether the library prints its own report lines - "BlockFile Version 1.0" when a
tree file opens, "This R-Tree contains ..." when a tree closes - as the program does.
Off when the module is imported. They go to the process's C standard output (file
descriptor 1, buffered by C stdio, not through sys.stdout), for every tree in the process.)doc");
    m.def(
        "verbose", []() { return quillon::report_stream() != nullptr; },
        "Whether the library's report lines are printed (see set_verbose).");
    quillon::python::register_errors(m);
    quillon::python::bind_tree(m);
    quillon::python::bind_gathered_runs(m);
    quillon::python::bind_batch_order(m);
    // Documented, printed and pickled as what users import.
    for (const char* name : {"Tree", "Browse"}) m.attr(name).attr("__module__") = "quillon";
}
