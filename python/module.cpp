// The Python module quillon: the disk-resident R*-tree with the I/O cost of every query.
#include <pybind11/pybind11.h>

#include <cstdio>

#include "common/report_lines.h"
#include "python/errors.h"
#include "python/tree_binding.h"

PYBIND11_MODULE(quillon, m) {
    m.doc() = R"doc(Quillon: a disk-resident R*-tree spatial index that reports the I/O of every query.

    import numpy as np, quillon
    with quillon.Tree.create("boxes.tree", dim=2) as tree:
        tree.insert_many(np.arange(1, 101), boxes)       # boxes: 100 x 4 (x0, x1, y0, y1)
        ids, io = tree.range([0, 10, 0, 10])
        ids, distances, io = tree.knn([5, 5], k=3)
)doc";
    m.attr("__version__") = "1.0";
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
}
